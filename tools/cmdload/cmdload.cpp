// cmdload: load on the command road, beside the raw cost of the same I/O.
//
//   cmdload setup --project P --instances N [--prefix sim-]  rows sim-1..sim-N (group g1, type simdrv) in P
//   cmdload rest  --http HOST:PORT --token T --project P --tables N [--clients 64] [--seconds 5]
//   cmdload raw   --platform HOST:PORT --project P [--clients 64] [--seconds 5] [--db-conns N] [--mix event]
//   cmdload hang  --http HOST:PORT --token T --project P [--count 2000] [--seconds 600] [--reload GROUP]
//   cmdload hang  --grpc HOST:PORT --token T --project P [--count 2000] [--seconds 600]
//   cmdload events --grpc HOST:PORT --project P [--count 20000] [--inflight 500]
//   cmdload batches --http HOST:PORT --token-a T --project-a P --token-b T --project-b P [--delay-ms 200]
//   cmdload records --http HOST:PORT --token T --project P --pid PID [--rows 60000] [--rounds 1]
//
// rest posts setSpeed commands on tables t1..tN over keep-alive connections, one per client. raw does per command
// what the road does on the wire, in the same order and one at a time: the table read, the record read, the
// instruct and relation inserts, the two flow record reads and engine runs, one run-stream round trip (to an echo
// server in this process), the log insert and the audit entry; with --mix event it does what a driver event does
// instead: the table read and the event row's insert. Both print one line:
//   <mode> commands/s=... p50_ms=... p99_ms=... mean_ms=... errors=... commands=... self_cpu_s=...
// self_cpu_s is the tool's own CPU over its whole run; busy the 503 answers rest saw. rest --route list asks the
// driver list instead of commands, --route instances the instance rows.
// hang sends --count commands to table t1 all at once, each on a connection of its own, and keeps them waiting
// (for a silent driver) until they are answered or --seconds pass; it prints "hang sent=N" once all are out and
// a last line with how many were answered. With --reload it sends reloads of that group instead.
// events sends --count driver events (Event, record r1 of table t1) from this host, --inflight at once, and prints
//   events sent=... ok=... busy=... other=... seconds=... events/s=...
// busy counting the RESOURCE_EXHAUSTED answers.
// batches starts an "async" batch over every record of t1 in project A, then after --delay-ms one in project B,
// and follows both logs: a line per tenth of a second (t_ms, a_done, b_done), then
//   batches a_ms=... b_ms=... a_done_when_b_finished=... records=...
// records writes that many command records, with their relations and logs, straight into the store and lists them
// through the binary (with a limit of every row, without a limit, and of every column), printing per list
//   records query=... rows=... status=... objects=... body_bytes=... list_ms=... vmhwm_before_kib=...
//   vmhwm_after_kib=... vmhwm_growth_mib=... rss_after_kib=...
// from the binary's /proc status (PID).
// The stores come from DMS_TEST_PG_* and DMS_TEST_REDIS (scripts/services).
#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.grpc.pb.h"
#include "internal/model/entity/entity.h"
#include "internal/model/model/model.h"
#include "service/app/registry.h"
#include "service/redisdb/redisdb.h"
#include "service/sqlstore/store.h"
#include "tools/cmdload/flood.h"

namespace {

using namespace dms;
using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Answers 503 ("server busy", "too many connections") seen by the rest clients: a route that another client's
// load locks out.
std::atomic<uint64_t> g_busy{0};

// With --per-second, rest also prints a line per second of its run: "second=N commands/s=... p99_ms=...".
bool g_perSecond = false;

struct Stats {
  std::mutex mu;
  std::vector<double> ms;                          // guarded by mu
  std::vector<std::pair<double, double>> stamped;  // guarded by mu: (seconds since the start at the end, ms)
  std::atomic<uint64_t> errors{0};
  void Add(std::vector<double>& local, std::vector<std::pair<double, double>>& localStamped) {
    std::lock_guard<std::mutex> g(mu);
    ms.insert(ms.end(), local.begin(), local.end());
    stamped.insert(stamped.end(), localStamped.begin(), localStamped.end());
  }
  void PrintSeconds(int seconds) {
    std::vector<std::vector<double>> per(static_cast<size_t>(seconds));
    for (const auto& [at, v] : stamped) per[std::min(per.size() - 1, static_cast<size_t>(at))].push_back(v);
    for (size_t i = 0; i < per.size(); ++i) {
      std::sort(per[i].begin(), per[i].end());
      const double p99 = per[i].empty() ? 0.0 : per[i][std::min(per[i].size() - 1, size_t(0.99 * per[i].size()))];
      std::printf("second=%zu commands/s=%zu p99_ms=%.2f\n", i, per[i].size(), p99);
    }
  }
  void Print(const char* mode, double seconds) {
    std::sort(ms.begin(), ms.end());
    const auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
    double sum = 0;
    for (double v : ms) sum += v;
    // The tool's own CPU, so a run can tell its cost from the measured one's.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf(
        "%s commands/s=%.0f p50_ms=%.2f p99_ms=%.2f mean_ms=%.2f errors=%llu commands=%zu self_cpu_s=%.2f busy=%llu\n",
        mode, ms.size() / seconds, pct(0.50), pct(0.99), ms.empty() ? 0.0 : sum / ms.size(),
        static_cast<unsigned long long>(errors.load()), ms.size(), cpu, static_cast<unsigned long long>(g_busy.load()));
    std::fflush(stdout);
  }
};

// Runs `clients` threads of `one` (one command each call) for `seconds`; `one` gets the client's index and the
// command's number and answers whether it succeeded.
template <class Setup, class One>
void drive(const char* mode, int clients, int seconds, Setup setup, One one) {
  Stats stats;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      pthread_setname_np(pthread_self(), "cmdload");
      auto state = setup(c);
      std::vector<double> local;
      std::vector<std::pair<double, double>> localStamped;
      for (uint64_t n = 0; Clock::now() < end; ++n) {
        const auto t0 = Clock::now();
        const bool ok = one(state, c, n);
        const auto t1 = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (ok) {
          local.push_back(ms);
          if (g_perSecond) localStamped.emplace_back(std::chrono::duration<double>(t1 - start).count(), ms);
        } else {
          stats.errors.fetch_add(1);
        }
      }
      stats.Add(local, localStamped);
    });
  }
  for (auto& t : threads) t.join();
  if (g_perSecond) stats.PrintSeconds(seconds);
  stats.Print(mode, seconds);
}

// The store of the test PostgreSQL (DMS_TEST_PG_*); null after printing why not. Its statement log is at
// `logLevel` (1: silent).
sqlstore::ClientPtr openStore(int logLevel = 0) {
  sqlstore::DBConfig cfg;
  cfg.DBType = "postgres";
  cfg.LogLevel = logLevel;
  cfg.Postgres = {env("DMS_TEST_PG_HOST"),
                  std::atoi(env("DMS_TEST_PG_PORT").c_str()),
                  env("DMS_TEST_PG_USER"),
                  env("DMS_TEST_PG_PASSWORD"),
                  "postgres",
                  "disable"};
  auto db = sqlstore::NewDB(cfg);
  if (db.err) {
    std::fprintf(stderr, "db: %s\n", db.err.Text().c_str());
    return nullptr;
  }
  return sqlstore::ClientPtr(std::move(db.value()));
}

int setup(const std::string& project, int instances, const std::string& prefix) {
  sqlstore::ClientPtr client = openStore();
  if (!client) return 1;
  redisdb::Redis rc;
  rc.Addrs = {env("DMS_TEST_REDIS")};
  auto [redis, err] = redisdb::NewRedisDB(rc);
  if (err) {
    std::fprintf(stderr, "redis: %s\n", err.Text().c_str());
    return 1;
  }
  model::DriverInstance store(*client, redis.get(), nullptr);
  for (int i = 1; i <= instances; ++i) {
    entity::DriverInstance row;
    row.ID = prefix + std::to_string(i);
    row.Name = row.ID;
    row.GroupId = "g1";
    row.DriverType = "simdrv";
    row.RunMode = "one";
    row.Distributed = "average";
    row.Disable = false;
    if (Error e = store.Create(Context::Background(), project, &row)) {
      std::fprintf(stderr, "instance row: %s\n", e.Text().c_str());
      return 1;
    }
  }
  return 0;
}

int rest(const std::string& hostport, const std::string& token, const std::string& project, int tables, int clients,
         int seconds, const std::string& route) {
  struct Conn {
    boost::asio::io_context ioc;
    std::unique_ptr<boost::beast::tcp_stream> s;
    boost::beast::flat_buffer buf;
  };
  const size_t colon = hostport.rfind(':');
  const auto dial = [&](Conn& c) {
    c.s = std::make_unique<boost::beast::tcp_stream>(c.ioc);
    boost::asio::ip::tcp::resolver r(c.ioc);
    c.s->connect(r.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
  };
  drive(
      "rest", clients, seconds,
      [&](int) {
        auto c = std::make_unique<Conn>();
        dial(*c);
        return c;
      },
      [&](std::unique_ptr<Conn>& c, int client, uint64_t n) {
        try {
          const bool list = route != "command";
          http::request<http::string_body> req(list ? http::verb::get : http::verb::post,
                                               route == "list" ? "/driver/driver/list"
                                               : list          ? "/driver/driverInstance"
                                                               : "/driver/driver/command",
                                               11);
          req.set(http::field::host, hostport);
          req.set(http::field::authorization, "Bearer " + token);
          req.set("x-request-project", project);
          if (!list) {
            req.set(http::field::content_type, "application/json");
            req.body() = R"({"table":"t)" + std::to_string((client + n) % tables + 1) +
                         R"(","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
          }
          req.prepare_payload();
          http::write(*c->s, req);
          http::response<http::string_body> res;
          http::read(*c->s, c->buf, res);
          if (!res.keep_alive()) dial(*c);
          if (res.result_int() == 503) g_busy.fetch_add(1);
          return res.result_int() == 200;
        } catch (const std::exception&) {
          dial(*c);
          return false;
        }
      });
  return 0;
}

int hang(const std::string& hostport, const std::string& token, const std::string& project, int count, int seconds,
         const std::string& group) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  tools::cmdload::Flood::Request req(
      http::verb::post, group.empty() ? "/driver/driver/command" : "/driver/driver/" + group + "/change/config", 11);
  req.set(http::field::authorization, "Bearer " + token);
  req.set("x-request-project", project);
  if (group.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  }
  tools::cmdload::Flood flood(hostport, count, req);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (flood.Sent() + flood.Answered() < count && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("hang sent=%d answered=%d\n", flood.Sent(), flood.Answered());
  std::fflush(stdout);
  (void)flood.Wait(end - Clock::now());
  std::printf("hang answered=%d\n", flood.Answered());
  return 0;
}

// The same over ChangeCommand: `count` calls at once on one channel, all cancelled together (their callers leave)
// once --seconds pass; the last line counts the calls answered before and the RESOURCE_EXHAUSTED ones.
int hangRpc(const std::string& target, const std::string& token, const std::string& project, int count, int seconds) {
  struct Call {
    grpc::ClientContext ctx;
    ::api::UpdateRequest req;
    ::api::Response resp;
    grpc::Status status;
  };
  auto stub = ::driver::DriverService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0, busy = 0;  // guarded by mu
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.AddMetadata("authorization", token);
    c->ctx.AddMetadata("x-request-project", project);
    c->req.set_data(R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})");
    Call* raw = c.get();
    stub->async()->ChangeCommand(&raw->ctx, &raw->req, &raw->resp, [raw, &mu, &cv, &ended, &busy](grpc::Status st) {
      std::lock_guard<std::mutex> l(mu);
      busy += st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
      raw->status = std::move(st);
      ++ended;
      cv.notify_all();
    });
    calls.push_back(std::move(c));
  }
  std::printf("hang sent=%d rpc\n", count);
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(seconds), [&] { return ended == count; });
    std::printf("hang answered=%d busy=%d before leaving\n", ended, busy);
    std::fflush(stdout);
  }
  for (auto& c : calls) c->ctx.TryCancel();
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return ended == count; });
  return 0;
}

// Driver events from this host: `count` Event calls on one channel, `inflight` of them under way at once, each a new
// event of record r1 of table t1; the last line counts the OK answers, the RESOURCE_EXHAUSTED ones and the rest.
int events(const std::string& target, const std::string& project, int count, int inflight, int deadline_s) {
  auto stub = ::driver::DriverService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  struct Call {
    grpc::ClientContext ctx;
    ::driver::Request req;
    ::driver::Response resp;
  };
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, ended = 0, ok = 0, busy = 0, other = 0;  // guarded by mu
  std::string firstOther;                                   // guarded by mu
  const auto t0 = Clock::now();
  const auto stamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::unique_lock<std::mutex> l(mu);
  while (started < count) {
    cv.wait(l, [&] { return started - ended < inflight; });
    auto* c = new Call;
    c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(deadline_s));
    c->req.set_project(project);
    c->req.set_data(fmt::format(R"({{"table":"t1","id":"r1","eventId":"flood-{}","time":{},"data":{{"n":{}}}}})",
                                started, stamp, started));
    ++started;
    l.unlock();
    stub->async()->Event(&c->ctx, &c->req, &c->resp,
                         [c, &mu, &cv, &ended, &ok, &busy, &other, &firstOther](grpc::Status st) {
                           std::lock_guard<std::mutex> g(mu);
                           if (st.ok() && c->resp.status()) {
                             ++ok;
                           } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
                             ++busy;
                           } else {
                             if (other++ == 0) firstOther = st.ok() ? c->resp.info() : st.error_message();
                           }
                           ++ended;
                           delete c;
                           cv.notify_all();
                         });
    l.lock();
  }
  cv.wait(l, [&] { return ended == count; });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("events sent=%d ok=%d busy=%d other=%d seconds=%.2f events/s=%.0f%s%s\n", count, ok, busy, other, secs,
              count / secs, other > 0 ? " first_other=" : "", firstOther.c_str());
  std::fflush(stdout);
  return 0;
}

// One exchange on a connection of its own; the status and body, or 0 when it failed.
std::pair<int, std::string> once(const std::string& hostport, http::verb verb, const std::string& target,
                                 const std::string& token, const std::string& project, const std::string& body) {
  try {
    boost::asio::io_context ioc;
    boost::beast::tcp_stream s(ioc);
    boost::asio::ip::tcp::resolver r(ioc);
    const size_t colon = hostport.rfind(':');
    s.connect(r.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, hostport);
    req.set(http::field::authorization, "Bearer " + token);
    req.set("x-request-project", project);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

// A process's peak and current resident set (VmHWM, VmRSS) in KiB; 0 when it cannot be read.
std::pair<long, long> residentKiB(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return {0, 0};
  long hwm = 0, rss = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    (void)std::sscanf(line, "VmHWM: %ld", &hwm);
    (void)std::sscanf(line, "VmRSS: %ld", &rss);
  }
  std::fclose(f);
  return {hwm, rss};
}

// Writes `rows` command records as the command road stores them (each with a relation row and a command log),
// straight into the store in a few statements, then lists them through the binary: with a limit of every row,
// without a limit (both list ids alone) and with every column (which joins users, tables and records in). Prints per
// list its time, its body size and the binary's peak and current RSS.
// One list through the binary: its status, body size and number of objects.
struct Listed {
  int status = 0;
  size_t bytes = 0, items = 0;
};
Listed listOnce(const std::string& hostport, const std::string& token, const std::string& project,
                const std::string& query) {
  std::string target = "/driver/instruct?query=";
  for (unsigned char ch : query) {
    if (std::isalnum(ch)) {
      target.push_back(static_cast<char>(ch));
    } else {
      target += fmt::format("%{:02X}", ch);
    }
  }
  const size_t colon = hostport.rfind(':');
  Listed out;
  try {
    boost::asio::io_context ioc;
    boost::beast::tcp_stream s(ioc);
    boost::asio::ip::tcp::resolver r(ioc);
    s.connect(r.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, hostport);
    req.set(http::field::authorization, "Bearer " + token);
    req.set("x-request-project", project);
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> res;
    res.body_limit(boost::none);
    http::read(s, buf, res);
    out.status = static_cast<int>(res.get().result_int());
    out.bytes = res.get().body().size();
    const json::Value list = json::Value::parse(res.get().body(), nullptr, false);
    if (list.is_array()) out.items = list.size();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "list: %s\n", e.what());
  }
  return out;
}

int listRecords(const std::string& hostport, const std::string& token, const std::string& project, int rows, int pid,
                int rounds, int concurrent, int limit) {
  sqlstore::ClientPtr client = openStore(1);  // the long inserts are slow statements, not news
  if (!client) return 1;
  const Context ctx = Context::Background();
  const auto t0 = std::chrono::time_point_cast<entity::TimePoint::duration>(std::chrono::system_clock::now());
  constexpr int kBatch = 2000;
  for (int b = 0; b < rows; b += kBatch) {
    const int n = std::min(kBatch, rows - b);
    std::vector<entity::DriverInstruct> ins(n);
    std::vector<entity::DriverInstructRelation> rels(n);
    std::vector<entity::DriverInstructLog> logs(n);
    for (int i = 0; i < n; ++i) {
      const std::string serial = "00000000-0000-4000-8000-" + fmt::format("{:012d}", b + i);
      ins[i].ID = model::NewObjectID();
      ins[i].User = "u1";
      ins[i].Table = "t1";
      ins[i].TableData = R"(["r1"])";
      ins[i].Command =
          R"({"table":"t1","tableData":"r1","name":"setSpeed","retry":0,"params":{"speed":50},"paramsScript":"",)"
          R"("signatures":null,"authorizers":null})";
      ins[i].Time = t0 + std::chrono::seconds(b + i);
      rels[i] = {model::NewObjectID(), ins[i].ID, serial};
      logs[i].ID = model::NewObjectID();
      logs[i].Type = "驱动管理";
      logs[i].SerialNo = serial;
      logs[i].Status = "成功";
      logs[i].Desc = "指令执行成功";
      logs[i].Time = ins[i].Time;
    }
    for (Error e : {client->Save(ctx, project, model::DriverInstructTable, sqlstore::Model::Of(ins)).err,
                    client->Save(ctx, project, model::DriverInstructRelationTable, sqlstore::Model::Of(rels)).err,
                    client->Save(ctx, project, model::DriverInstructLogTable, sqlstore::Model::Of(logs)).err}) {
      if (e) {
        std::fprintf(stderr, "rows: %s\n", e.Text().c_str());
        return 1;
      }
    }
  }
  std::vector<std::string> queries;
  for (int i = 0; i < rounds; ++i) {
    queries.push_back(R"({"limit":)" + std::to_string(rows) + "}");
    queries.push_back("{}");
    // Every column, so that users, tables and records are joined in too.
    queries.push_back(R"({"project":{"user":1,"table":1,"tableData":1,"command":1,"tag":1,"time":1}})");
  }
  for (const std::string& query : queries) {
    const auto before = residentKiB(pid);
    const auto start = Clock::now();
    const Listed l = listOnce(hostport, token, project, query);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto after = residentKiB(pid);
    std::printf(
        "records query=%s rows=%d status=%d objects=%zu body_bytes=%zu list_ms=%.0f vmhwm_before_kib=%ld "
        "vmhwm_after_kib=%ld vmhwm_growth_mib=%.1f rss_after_kib=%ld\n",
        query.c_str(), rows, l.status, l.items, l.bytes, ms, before.first, after.first,
        (after.first - before.first) / 1024.0, after.second);
    std::fflush(stdout);
  }
  if (concurrent > 0) {
    // Many lists at once, each of `limit` records: the answers being built together.
    const std::string query = R"({"limit":)" + std::to_string(limit) + "}";
    const auto before = residentKiB(pid);
    const auto start = Clock::now();
    std::vector<Listed> got(static_cast<size_t>(concurrent));
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrent; ++i) {
      threads.emplace_back([&, i] { got[static_cast<size_t>(i)] = listOnce(hostport, token, project, query); });
    }
    for (auto& t : threads) t.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto after = residentKiB(pid);
    std::map<int, int> statuses;
    size_t bytes = 0;
    for (const auto& l : got) {
      ++statuses[l.status];
      bytes = std::max(bytes, l.bytes);
    }
    std::string st;
    for (const auto& [code, n] : statuses) st += fmt::format("{}{}x{}", st.empty() ? "" : ",", code, n);
    // The resident set a little after they ended: what was given back.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto settled = residentKiB(pid);
    std::printf(
        "records concurrent=%d query=%s statuses=%s body_bytes=%zu all_ms=%.0f vmhwm_before_kib=%ld "
        "vmhwm_after_kib=%ld vmhwm_growth_mib=%.1f rss_before_kib=%ld rss_after_kib=%ld rss_settled_kib=%ld\n",
        concurrent, query.c_str(), st.c_str(), bytes, ms, before.first, after.first,
        (after.first - before.first) / 1024.0, before.second, after.second, settled.second);
    std::fflush(stdout);
  }
  return 0;
}

int batches(const std::string& hostport, const std::string& tokenA, const std::string& projectA,
            const std::string& tokenB, const std::string& projectB, int delay_ms, size_t records) {
  const std::string body =
      R"({"type":"async","tableId":"t1","query":"{}","command":{"name":"setSpeed","params":{"speed":5}}})";
  const auto start = [&](const std::string& token, const std::string& project) {
    auto [status, text] = once(hostport, http::verb::post, "/driver/driver/batchRun", token, project, body);
    if (status != 200 || text.size() < 2) {
      std::fprintf(stderr, "batch of %s: %d %s\n", project.c_str(), status, text.c_str());
      return std::string();
    }
    return text.substr(1, text.size() - 2);  // a JSON text
  };
  // The records a batch's log holds: one "id":"outcome" pair each.
  const auto done = [&](const std::string& token, const std::string& project, const std::string& id) {
    auto [status, text] = once(hostport, http::verb::get, "/driver/driver/batchRunLog/" + id, token, project, "");
    size_t n = 0;
    for (size_t at = text.find("\":\""); at != std::string::npos; at = text.find("\":\"", at + 3)) ++n;
    return status == 200 ? n : 0;
  };
  const auto t0 = Clock::now();
  const std::string a = start(tokenA, projectA);
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const std::string b = projectB.empty() ? std::string() : start(tokenB, projectB);
  if (a.empty() || (!projectB.empty() && b.empty())) return 1;
  size_t aWhenB = 0;
  double aMs = 0, bMs = projectB.empty() ? -1 : 0;
  while (aMs == 0 || bMs == 0) {
    const size_t da = done(tokenA, projectA, a);
    const size_t db = b.empty() ? 0 : done(tokenB, projectB, b);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("t_ms=%.0f a_done=%zu b_done=%zu\n", ms, da, db);
    std::fflush(stdout);
    if (bMs == 0 && db == records) {
      bMs = ms;
      aWhenB = da;
    }
    if (aMs == 0 && da == records) aMs = ms;
    if (ms > 600000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("batches a_ms=%.0f b_ms=%.0f a_done_when_b_finished=%zu records=%zu\n", aMs, bMs, aWhenB, records);
  return 0;
}

// Answers every run result on a run stream with a run request, as a driver's peer would.
class Echo final : public ::driver::DriverService::CallbackService {
  class Reactor : public grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest> {
   public:
    Reactor() { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::OK);
      out_.set_request(in_.request());
      out_.set_command(in_.message());
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::OK);
      StartRead(&in_);
    }
    void OnDone() override { delete this; }

   private:
    ::driver::RunResult in_;
    ::driver::RunRequest out_;
  };
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(grpc::CallbackServerContext*) override {
    return new Reactor();
  }
};

// Connections to the database, taken one statement at a time.
class Pool {
 public:
  Pool(const std::string& conninfo, int n) {
    for (int i = 0; i < n; ++i) free_.push_back(PQconnectdb(conninfo.c_str()));
    all_ = free_;
  }
  ~Pool() {
    for (PGconn* c : all_) PQfinish(c);
  }
  PGconn* Take() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return !free_.empty(); });
    PGconn* c = free_.back();
    free_.pop_back();
    return c;
  }
  void Give(PGconn* c) {
    {
      std::lock_guard<std::mutex> g(mu_);
      free_.push_back(c);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> free_;  // guarded by mu_
  std::vector<PGconn*> all_;
};

int raw(const std::string& platform, const std::string& project, int clients, int seconds, int db_conns,
        const std::string& mix) {
  Echo echo;
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&echo);
  auto server = b.BuildAndStart();
  if (!server) return 1;
  const std::string conninfo = "host=" + env("DMS_TEST_PG_HOST") + " port=" + env("DMS_TEST_PG_PORT") +
                               " user=" + env("DMS_TEST_PG_USER") + " password=" + env("DMS_TEST_PG_PASSWORD") +
                               " dbname=postgres";
  auto platformChannel = grpc::CreateChannel(platform, grpc::InsecureChannelCredentials());
  grpc::GenericStub generic(platformChannel);
  auto echoChannel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto echoStub = ::driver::DriverService::NewStub(echoChannel);
  const std::string schema = "\"" + project + "\".";

  // The database connections the clients share: one each, or a pool of --db-conns.
  Pool pool(conninfo, db_conns > 0 ? db_conns : clients);
  struct State {
    // The client's own queue, which its thread polls itself, as a blocking stub does: no hand-off per call.
    grpc::CompletionQueue cq;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReaderWriter<::driver::RunResult, ::driver::RunRequest>> stream;
    ~State() {
      if (stream) {
        stream->WritesDone();
        (void)stream->Finish();
      }
      cq.Shutdown();
      void* tag = nullptr;
      bool ok = false;
      while (cq.Next(&tag, &ok)) {
      }
    }
  };
  const auto call = [&](State& s, const char* method) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // An empty message: every request type decodes from it.
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    grpc::Status st;
    auto rpc = generic.PrepareUnaryCall(&ctx, method, req, &s.cq);
    rpc->StartCall();
    rpc->Finish(&resp, &st, &st);
    void* tag = nullptr;
    bool ok = false;
    return s.cq.Next(&tag, &ok) && ok && st.ok();
  };
  const auto exec = [&](const std::string& sql) {
    PGconn* pg = pool.Take();
    PGresult* r = PQexec(pg, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    pool.Give(pg);
    return ok;
  };
  drive(
      "raw", clients, seconds,
      [&](int) {
        auto s = std::make_unique<State>();
        s->ctx = std::make_unique<grpc::ClientContext>();
        s->stream = echoStub->RunStream(s->ctx.get());
        return s;
      },
      [&](std::unique_ptr<State>& s, int client, uint64_t n) {
        if (mix == "event") {
          return call(*s, "/core.TableSchemaService/Get") &&
                 exec("INSERT INTO " + schema + "driver_event (id,event,\"table\",\"tableData\",data,time) VALUES ('" +
                      model::NewObjectID() + "','raw-" + std::to_string(client) + "-" + std::to_string(n) +
                      "','{\"id\":\"t1\"}','{\"id\":\"r1\"}','{\"n\":1}',now())");
        }
        const std::string id = model::NewObjectID();
        const std::string tag = std::to_string(client) + "-" + std::to_string(n);
        bool ok = call(*s, "/core.TableSchemaService/Get") && call(*s, "/core.TableDataService/QueryByTableId");
        ok = ok && exec("INSERT INTO " + schema +
                        "driver_instruct (id,\"user\",\"table\",\"tableData\",command,time) VALUES ('" + id +
                        "','u1','{\"id\":\"t1\"}','[{\"id\":\"r1\"}]','{}',now())");
        ok = ok && exec("INSERT INTO " + schema + "driver_instruct_relations (id,instructid,\"serialNo\") VALUES ('" +
                        model::NewObjectID() + "','" + id + "','" + tag + "')");
        ok = ok && call(*s, "/core.TableDataService/Get") && call(*s, "/engine.EngineService/Run");
        ::driver::RunResult out;
        out.set_request(tag);
        out.set_message(R"({"code":200,"result":1})");
        ::driver::RunRequest in;
        ok = ok && s->stream->Write(out) && s->stream->Read(&in);
        ok = ok && exec("INSERT INTO " + schema +
                        "driver_instruct_log (id,type,\"serialNo\",status,\"desc\",time) VALUES ('" +
                        model::NewObjectID() + "','驱动管理','" + tag + "','成功','指令执行成功',now())");
        ok = ok && call(*s, "/core.TableDataService/Get") && call(*s, "/engine.EngineService/Run") &&
             call(*s, "/core.LogService/Create");
        return ok;
      });
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // gRPC's locks are abseil mutexes, and this abseil build checks every lock order for cycles (a debug aid with a
  // graph update and a stack walk per lock pair): off, as abseil's release builds have it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App app{"cmdload: the command road under load, beside the raw cost of its I/O"};
  app.require_subcommand(1);
  std::string project, http_addr, token, platform;
  int instances = 1, tables = 1, clients = 64, seconds = 5, db_conns = 0;
  CLI::App* s = app.add_subcommand("setup", "instance rows sim-1..sim-N");
  s->add_option("--project", project)->required();
  s->add_option("--instances", instances)->check(CLI::PositiveNumber);
  std::string prefix = "sim-";
  s->add_option("--prefix", prefix, "instance ids are this and a number");
  CLI::App* r = app.add_subcommand("rest", "commands over REST");
  r->add_option("--http", http_addr)->required();
  r->add_option("--token", token)->required();
  r->add_option("--project", project)->required();
  r->add_option("--tables", tables)->check(CLI::PositiveNumber);
  CLI::App* w = app.add_subcommand("raw", "the same I/O done directly");
  w->add_option("--platform", platform)->required();
  w->add_option("--project", project)->required();
  w->add_option("--db-conns", db_conns, "database connections the clients share (0: one per client)")
      ->check(CLI::NonNegativeNumber);
  std::string mix = "command";
  w->add_option("--mix", mix, "the I/O of a command (default) or of a driver event")
      ->check(CLI::IsMember({"command", "event"}));
  std::string route = "command";
  r->add_option("--route", route, "command (default), list (the connected drivers) or instances (their rows)")
      ->check(CLI::IsMember({"command", "list", "instances"}));
  for (CLI::App* c : {r, w}) {
    c->add_option("--clients", clients)->check(CLI::PositiveNumber);
    c->add_option("--seconds", seconds)->check(CLI::PositiveNumber);
  }
  int count = 2000, hang_seconds = 600;
  CLI::App* h = app.add_subcommand("hang", "commands all at once that wait for a silent driver");
  h->add_option("--http", http_addr);
  h->add_option("--token", token)->required();
  h->add_option("--project", project)->required();
  h->add_option("--count", count)->check(CLI::PositiveNumber);
  h->add_option("--seconds", hang_seconds)->check(CLI::PositiveNumber);
  std::string reload_group;
  h->add_option("--reload", reload_group, "reloads of this group instead of commands");
  std::string grpc_addr;
  h->add_option("--grpc", grpc_addr, "ChangeCommand calls to this DriverService instead of REST commands");
  r->add_flag("--per-second", g_perSecond, "a line per second of the run as well");
  std::string tokenB, projectB;
  int delay_ms = 200;
  size_t records = 0;
  CLI::App* b = app.add_subcommand("batches", "two projects' async batches, followed side by side");
  b->add_option("--http", http_addr)->required();
  b->add_option("--token-a", token)->required();
  b->add_option("--project-a", project)->required();
  b->add_option("--token-b", tokenB);
  b->add_option("--project-b", projectB, "none: project A's batch alone");
  b->add_option("--delay-ms", delay_ms)->check(CLI::NonNegativeNumber);
  b->add_option("--records", records, "records of t1")->required();
  int rows = 60000, pid = 0;
  CLI::App* rc = app.add_subcommand("records", "command records written straight in, then listed through the binary");
  rc->add_option("--http", http_addr)->required();
  rc->add_option("--token", token)->required();
  rc->add_option("--project", project)->required();
  rc->add_option("--rows", rows)->check(CLI::PositiveNumber);
  rc->add_option("--pid", pid, "the binary, whose resident set is read")->required();
  int rounds = 1;
  rc->add_option("--rounds", rounds, "times the two lists are asked, one after the other")->check(CLI::PositiveNumber);
  int concurrent = 0, limit = 20000;
  rc->add_option("--concurrent", concurrent, "then this many lists of --limit records at once")
      ->check(CLI::NonNegativeNumber);
  rc->add_option("--limit", limit, "records of each concurrent list")->check(CLI::PositiveNumber);
  int event_count = 20000, inflight = 500, event_deadline_s = 60;
  CLI::App* ev = app.add_subcommand("events", "driver events from this host, many in flight");
  ev->add_option("--grpc", grpc_addr)->required();
  ev->add_option("--project", project)->required();
  ev->add_option("--count", event_count)->check(CLI::PositiveNumber);
  ev->add_option("--inflight", inflight)->check(CLI::PositiveNumber);
  ev->add_option("--deadline-s", event_deadline_s, "each call's deadline")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (*rc) return listRecords(http_addr, token, project, rows, pid, rounds, concurrent, limit);
  if (*s) return setup(project, instances, prefix);
  if (*r) return rest(http_addr, token, project, tables, clients, seconds, route);
  if (*h && !grpc_addr.empty()) return hangRpc(grpc_addr, token, project, count, hang_seconds);
  if (*h) return hang(http_addr, token, project, count, hang_seconds, reload_group);
  if (*ev) return events(grpc_addr, project, event_count, inflight, event_deadline_s);
  if (*b) return batches(http_addr, token, project, tokenB, projectB, delay_ms, records);
  return raw(platform, project, clients, seconds, db_conns, mix);
}
