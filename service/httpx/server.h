// The HTTP/1.1 transport: Asio I/O threads read and write connections, each thread running an I/O context of its
// own (see Ctx::Loop) and each connection staying on the thread it was given. A request pass whose handlers are all
// marked Inline (see httpx::Inline) runs on the connection's I/O thread; any other pass runs on a bounded worker
// pool. While every worker is busy, the passes waiting for one go in a fair order by project (the
// "x-request-project" header; a request without one counts under its client's address): a project alone takes every
// worker, busy projects take turns; when `queue_limit` passes of its project already wait the request gets 503
// "server busy".
//
// Heads are framed as HTTP/1.1 asks: an HTTP/1.1 request without Host, or any request with two, gets 400; an
// absolute-form target ("http://host/path") is routed by its path; chunked is the only transfer coding taken (another
// gets 501, chunked not last or in HTTP/1.0 gets 400); a head that has ended but cannot be read (a request line
// without a version) gets 400 at once. HEAD runs the GET route when it has none of its own; its answer has no body.
//
// Connections are kept alive; pipelined requests are answered one at a time, in order. While a handler runs the
// connection is still read, so a client that goes away (a reset, or an end of input, even a half-close) ends the
// request's context and the requests it pipelined behind it, and the connection is closed at once; the handler's
// answer is dropped. Each request's context ends `Timeout` after the request arrived (none when zero).
//
// A request with a body is taken in two steps: its route's middlewares run on the head first (the head pass, see
// Ctx::BodyPending); an answer there is sent at once and the connection closed without reading the body.
// Otherwise the body is read, each part taking its room from `body_buffer_limit` (shared by all connections) as it
// arrives, so a body holds only what it has sent. A body that sends nothing for `body_timeout`, or that has come
// slower than `min_body_rate` once `body_timeout` has passed, or is not in within `read_timeout`, ends with 408.
// When the budget is short the body that has come slowest (bytes held over the seconds since its reading began)
// gives way with 408, provided it is slower than the one asking; when none is, the one asking gets 503.
//
// A request head must be in within `head_timeout` of its first byte (a new connection's first head: of the
// accept), while an idle connection waits up to `idle_timeout` for its next request. At `max_connections` a new
// connection takes the place of one with no request under way, closed at once: first a refused one (lingering for
// its client to read the answer), the one refused first; else one waiting for a request to come (idle between
// requests, or with its head unfinished) of the client address that holds the most connections, the one of those
// that has waited longest. With none such, the project (or address without one) that holds the most connections
// with requests under way gives way: its oldest request is answered 503 "server busy" and its connection closed, so
// one project's waiting requests never keep every other caller out. When no key holds more than one, the new
// connection gets 503 and is closed, as does a connection beyond `max_connections_per_address` from one client
// address.
// Nothing a request does ends the process: faults end only its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/exec/threads.h"
#include "service/httpx/context.h"

namespace dms::httpx {

class Engine;

struct ServerOptions {
  std::string host;                              // empty: all interfaces
  uint16_t port = 0;                             // 0: any free port
  std::chrono::seconds Timeout{0};               // each request's deadline, from its arrival
  size_t io_threads = 0;                         // 0: up to four, by the machine's cores
  size_t workers = exec::kDefaultHttpWorkers;    // threads for handlers that may block
  size_t max_workers = 0;                        // the bound they grow to while all are busy; below workers: fixed
  size_t queue_limit = exec::kDefaultWorkQueue;  // passes waiting for a worker before 503
  uint64_t body_limit = 32ull << 20;
  uint32_t header_limit = 64u << 10;
  std::chrono::seconds read_timeout{60};  // reading one request body, writing one answer
  std::chrono::seconds head_timeout{10};  // reading one request head
  std::chrono::seconds idle_timeout{60};  // between requests of a kept-alive connection
  std::chrono::seconds body_timeout{10};  // a body with no byte for this long ends; the rate's grace; 0: neither
  uint64_t min_body_rate = 16u << 10;     // bytes per second a body averages at least, after body_timeout; 0: none
  size_t max_connections = 4096;
  size_t max_connections_per_address = 0;     // 0: no cap
  uint64_t body_buffer_limit = 256ull << 20;  // bytes of request bodies held at once, all connections
  BodyLimits body_limits;                     // what one JSON body may decode into
};

class Server {
 public:
  // The handler receives every request (normally Engine::ServeHTTP).
  Server(ServerOptions opts, Handler root);
  Server(ServerOptions opts, std::shared_ptr<const Engine> engine);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads; returns once the port is listening.
  Error Start();
  // Stops accepting, lets running requests finish until `ctx` ends, then closes every connection and joins the
  // threads. Safe to call more than once, and without Start.
  Error Shutdown(const Context& ctx);

  // Request passes waiting for a worker (after Start).
  size_t WaitingPasses() const;

  // The listening port (after Start).
  uint16_t Port() const;
  // "host:port" as configured, the host bracketed when it holds a colon.
  std::string Address() const;
  // "http://host:port" for registration: an empty or unspecified host becomes a local interface address.
  std::string Endpoint() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
using ServerPtr = std::unique_ptr<Server>;

// The first global unicast address of the lowest-indexed running interface, IPv4 preferred; "127.0.0.1" when
// there is none.
std::string LocalInterfaceAddress();

}  // namespace dms::httpx
