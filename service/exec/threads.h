// Every thread the process runs, by name (as a stack dump or `top -H` shows it), owner and count. Code that starts
// a thread takes its name from here; a new kind of thread is added here first. "cores" is exec::Cores(): the cores
// the process may run on (its affinity and cgroup quota), not the machine's.
//
//   name            owner                                   count
//   dms-timer       exec::TimerQueue::Shared (context        1, started on first use, joined at exit
//                   deadlines, etcd keep-alive timers)
//   dms-exec-timer  the wiring's Executor: the business      1, joined when the wiring goes
//                   objects' Timer (the batch logs' expiry)
//   dms-http-io     httpx::Server, Asio I/O                  io_threads per server (0: min(cores, 4))
//   dms-http-wk     httpx::Server, blocking handlers         workers per server (4, up to 256 in a burst)
//   dms-grpc-drv    apiclient::driver service operations,    workers per service (2, up to 256 in a burst);
//                   and the wiring's driver-call pool        1, up to the driver calls' shares
//   dms-grpc-health grpcserver::Server health checks         2 per server
//   dms-grpc-door   grpcserver::Door, the driver port's      threads per server (Server.GRPC.IoThreads; 0:
//                   accept and relay                         min(cores, 4)), and 1 that accepts
//   dms-row-read    provider::RowReads, instance row reads   1, up to kDefaultRowReadThreads (16)
//                   at stream set-up (the wiring's pool)
//   dms-sql-cancel  sqlstore::db statement cancel requests   1 per database handle
//   dms-cron        cron::Cron schedule loop                 1 per started Cron
//   dms-cron-job    cron::Cron job runs                      Options::workers per Cron (default 8), when a job runs
//   dms-app-run     app::InitApp, runs the Application       1 while the application runs
//   dms-app-start   app::Application::Run, one per server    transient, joined before serving
//   dms-app-stop    app::Application::Run, one per server    transient, joined at stop
//   dms-registry    app::EtcdRegistry lease repairer         1 per registry
//   dms-token       apiclient::auth token fetch              transient, 1 at a time
//   dms-logflush    logger periodic flush                    1, joined at exit
//   dms-redis-mux   redisdb::Mux, pipelined Redis replies    1 per single-node client, started on first use
//   dms-cmd         bll::CommandRoad short blocking steps    kDefaultCommandThreads (2), up to
//                   after a driver answered (rows, platform  kDefaultMaxCommandThreads (256) in a burst
//                   calls, next tries, batch records; the
//                   wiring's pool)
//   dms-reload      bll::Driver group reloads' steps         1, up to kDefaultReloadThreads (16) in a reconnect
//                   (the wiring's reload pool)               storm; no reload holds one while instances answer
//   dms-backend     REST exchanges with the operation        kDefaultBackendThreads (1), up to
//                   backend (the wiring's backend pool)      kDefaultMaxBackendThreads (64); each holds one
//   driver-event    bll::DriverEvent flow starts after an    1, up to kDefaultEventThreads (4)
//                   event was stored (the wiring's pool)
//   jsrun-sweep     cache::Sweeper of the script engines     1 per host (its sweep may wait for a JS thread, so it
//                                                            does not run on a timer queue)
//   user-cache, dept-cache, sysvar-cache
//                   cache::Sweeper of each in-process cache  1 per cache, started with the cache
//   cache-sweep     cache::Sweeper, when the cache names none
//   (none)          flow::Triggers' caches (flow types,      0: swept on dms-exec-timer; a cache made without a
//                   tables, table records)                   queue sweeps on cache-flowtype, cache-table and
//                                                            cache-tabledata
//   js-<n>          jsrun engine threads                     0 until a script needs one, then one more while
//                                                            every started one holds an engine or runs, up to
//                                                            MozOptions::threads per host (Service.ScriptThreads;
//                                                            0: one per core, 2 to kMaxJsThreads); they stay
//   js-watchdog     jsrun script time limit                  1 per host, with the first JS thread
//   js-helper       SpiderMonkey's background tasks (off-    0 until its first task, then 1, up to
//                   thread compiles, parallel GC)            min(max(cores, 2), kMaxJsHelperThreads) while busy
//   gRPC's own, library-managed, not started by this code; 1.51 reads the machine's cores (sysconf, not the
//   affinity) and offers a server no bound on any of these but the sync-service pollers:
//   event_engine    the default EventEngine's pool           one per machine core at start (16 on 16), more while
//                                                            busy
//   nexting_thread  the callback API's completion queue      half the machine's cores (8 on 16)
//   default-executo, resolver-execut
//                   grpc_core::Executor                      1 each at start, up to 2 per machine core under load
//   grpc_global_tim, timer_manager
//                   gRPC's timers                            2 and 1
//   grpcpp_sync_ser the sync services (reflection,           the server's pollers (1 to 2) and a thread per open
//                   channelz) of a server                    stream, at most ResourceQuota SetMaxThreads
//
// No thread is detached: each one above is joined by its owner's destructor or stop.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

namespace dms::exec {

// The pools start small and grow to their bounds while every thread is busy; a thread above the start ends after
// an idle while. HTTP handler threads a server starts with, and DriverService's.
inline constexpr size_t kDefaultHttpWorkers = 4;
inline constexpr size_t kDefaultDriverServiceWorkers = 2;
// How far the pools of blocking work may grow in a burst of short blocking steps (no wait for a driver holds one
// of their threads). What goes beyond waits in the pools' queues.
inline constexpr size_t kDefaultMaxHttpWorkers = 256;
inline constexpr size_t kDefaultMaxDriverServiceWorkers = 256;
// Passes or calls queued for a pool's thread before a refusal: one per connection the HTTP server takes.
inline constexpr size_t kDefaultWorkQueue = 4096;
// Group reloads side by side: about one per group, so that a reconnect storm configures the groups at once.
inline constexpr size_t kDefaultReloadThreads = 16;
// A queue limit no burst reaches, for pools whose every task stands for a caller or a driver that waits for it.
inline constexpr size_t kNeverRefused = std::numeric_limits<size_t>::max() / 2;
// The command road's steps after a driver answered, and how far they grow in a burst; their queue never refuses.
inline constexpr size_t kDefaultCommandThreads = 2;
inline constexpr size_t kDefaultMaxCommandThreads = 256;
// Instance-row reads at stream set-up, at most: the store's default connection count, more would only queue there;
// and the reads (one per instance, not per stream) that may wait for a thread: a storm of 10,000 instances fits.
inline constexpr size_t kDefaultRowReadThreads = 16;
inline constexpr size_t kDefaultRowReadQueue = size_t{1} << 16;
// The REST handlers' operation-backend exchanges (packages, installs, container states and removals), each of
// which holds its thread up to the backend's timeout; no HTTP worker waits for them.
inline constexpr size_t kDefaultBackendThreads = 1;
inline constexpr size_t kDefaultMaxBackendThreads = 64;
// Flow starts of stored driver events at most, and how many may wait for a thread.
inline constexpr size_t kDefaultEventThreads = 4;
inline constexpr size_t kDefaultEventQueue = 1024;

// JS threads of a script host and SpiderMonkey's background threads of the process, at most.
inline constexpr size_t kMaxJsThreads = 16;
inline constexpr size_t kMaxJsHelperThreads = 4;

// Linux keeps the first 15 bytes of a name.
inline constexpr std::string_view kTimerThread = "dms-timer";
inline constexpr std::string_view kExecTimerThread = "dms-exec-timer";
inline constexpr std::string_view kHttpIoThread = "dms-http-io";
inline constexpr std::string_view kHttpWorkerThread = "dms-http-wk";
inline constexpr std::string_view kDriverServiceThread = "dms-grpc-drv";
inline constexpr std::string_view kGrpcHealthThread = "dms-grpc-health";
inline constexpr std::string_view kGrpcDoorThread = "dms-grpc-door";
inline constexpr std::string_view kRowReadThread = "dms-row-read";
inline constexpr std::string_view kSqlCancelThread = "dms-sql-cancel";
inline constexpr std::string_view kCronThread = "dms-cron";
inline constexpr std::string_view kCronJobThread = "dms-cron-job";
inline constexpr std::string_view kAppRunThread = "dms-app-run";
inline constexpr std::string_view kAppStartThread = "dms-app-start";
inline constexpr std::string_view kAppStopThread = "dms-app-stop";
inline constexpr std::string_view kRegistryThread = "dms-registry";
inline constexpr std::string_view kRedisMuxThread = "dms-redis-mux";
inline constexpr std::string_view kCommandThread = "dms-cmd";
inline constexpr std::string_view kReloadThread = "dms-reload";
inline constexpr std::string_view kDriverEventThread = "driver-event";
inline constexpr std::string_view kBackendThread = "dms-backend";
inline constexpr std::string_view kJsHelperThread = "js-helper";

}  // namespace dms::exec
