// The per-request handler context: the request, the answer being built, the handler chain and request values.
#pragma once

#include <any>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace dms::httpx {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What one JSON request body may decode into (see ParseJSON): a body of two-byte empty objects costs about a
// hundred bytes per element once decoded, so the byte limit alone lets a body of a few megabytes take gigabytes.
struct BodyLimits {
  static constexpr size_t kDefaultElements = 100000;
  static constexpr int kDefaultDepth = 64;
  size_t elements = kDefaultElements;  // values of every kind: objects, arrays, texts, numbers, literals
  int depth = kDefaultDepth;           // nested objects and arrays
};

class Ctx;
using Handler = std::function<void(Ctx&)>;
using HandlersChain = std::vector<Handler>;

// Where a request runs. A pass (see Ctx::BodyPending) whose handlers are all marked Inline runs on the connection's
// I/O thread, with no hand-off; any other pass goes to the server's bounded worker pool. An unmarked handler is
// taken to block, so a forgotten mark costs a thread hop rather than a stalled I/O thread. Mark only handlers that
// never wait on a lock held across I/O, a store, Redis, a platform call or a sleep.
Handler Inline(Handler h);
// Inline unless `blocks` says this request will block (a token check that asks Redis only when a token came).
// `blocks` itself runs on the I/O thread and must be cheap.
Handler InlineUnless(std::function<bool(const Ctx&)> blocks, Handler h);
// Whether `h` may block for the request in `c`.
bool MayBlock(const Handler& h, const Ctx& c);
// A step that waits on something other than the CPU (the token blacklist in Redis), started by the server on the
// I/O thread before it chooses the pass's thread, so that no thread waits for it. It returns true when it has
// started and will call `resume` exactly once, from any thread, after leaving its result in the Ctx (nothing else
// touches the Ctx until then); false when there is nothing to wait for (a result it already has is in the Ctx).
using Prefetch = std::function<bool(Ctx&, std::function<void()> resume)>;
// InlineUnless, with `prefetch` run first by the server. A pass that runs without it (an engine served directly)
// finds no result, and `blocks` then tells the truth about the blocking path the handler takes instead.
Handler InlineUnless(std::function<bool(const Ctx&)> blocks, Handler h, Prefetch prefetch);
// The same, with `refuses` (run on the I/O thread after the prefetch, and cheap) telling when the handler answers
// the request itself and runs none of the handlers behind it (a token check without a token). A pass it refuses
// runs where its handlers up to this one allow, whatever the handlers behind it would need.
Handler InlineUnless(std::function<bool(const Ctx&)> blocks, Handler h, Prefetch prefetch,
                     std::function<bool(const Ctx&)> refuses);

class Ctx {
 public:
  Ctx(Request req, Context ctx);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // The request.
  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  std::string Method() const;
  // The decoded path, without the query.
  const std::string& Path() const { return path_; }
  // The route pattern that matched ("/driver/driver/:id/tag"); empty when no route matched.
  const std::string& FullPath() const { return full_path_; }
  // The first value of a request header (names without regard to case); empty when missing.
  std::string Header(std::string_view name) const;
  // Replaces every value of a request header.
  void SetRequestHeader(std::string_view name, std::string_view value);
  // The first value of a decoded query parameter; empty when missing.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  // A path parameter (":id" or "*any"); empty when the route has none of that name.
  std::string Param(std::string_view key) const;
  const std::string& Body() const { return req_.body(); }
  // Bounds on what the body may decode into; the server's, or the defaults.
  const BodyLimits& Limits() const { return limits_; }
  void SetLimits(const BodyLimits& limits) { limits_ = limits; }
  // The connection's peer as "host:port" ("[v6]:port"); empty when unknown.
  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  // The I/O context of the connection's thread, which runs only it; null when the request did not come from the
  // server. A Prefetch step may start its I/O there, so that its completion resumes the pass on the same thread.
  boost::asio::io_context* Loop() const { return loop_; }
  void SetLoop(boost::asio::io_context* loop) { loop_ = loop; }
  // True in the head pass: for a request with a body the server first runs the matched route's middlewares on
  // the request head alone, before any body byte is read (a token check there refuses a large upload at no
  // cost). A middleware that answers ends the request; otherwise the body is read and the whole chain runs on
  // this same context, which keeps its request headers, request context and values. Middlewares that must not
  // run twice can leave a request value behind; nothing in the head pass may read Body().
  bool BodyPending() const { return body_pending_; }

  // The request's context: deadline, cancellation when the client goes away (resets or closes its connection,
  // even a half-close), trace id and other values.
  const Context& RequestContext() const { return ctx_; }
  void SetRequestContext(Context ctx) { ctx_ = std::move(ctx); }

  // The answer.
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }
  int StatusCode() const { return static_cast<int>(res_.result_int()); }
  // Whether a handler has set an answer body or status.
  bool Written() const { return written_; }
  void SetHeader(std::string_view name, std::string_view value);
  void Data(int status, std::string_view content_type, std::string body);
  void String(int status, std::string body) { Data(status, "text/plain; charset=utf-8", std::move(body)); }

  // Suspends the pass, for a handler that waits for something without holding its thread (a driver's reply): it
  // returns without an answer and calls the returned function exactly once, from any thread, after it has written
  // the answer; nothing else touches the Ctx meanwhile. It ends the chain: no handler after it runs. The connection
  // is still read, so a client that goes away (a reset or a close) ends the request's context, which is the
  // handler's cue to answer; that answer is dropped, but what the handler does on the way (its log rows) is done.
  std::function<void()> Suspend();
  bool Suspended() const { return suspension_ != nullptr; }
  // Works on the answer once it is there: at once, or, when the pass is suspended, once it is resumed. For
  // middlewares that change the answer after Next (compression); they run innermost first.
  void AfterAnswer(std::function<void(Ctx&)> fn);
  // For an engine served directly, without the server: once the pass has returned, blocks until a suspended pass
  // has its answer.
  void WaitAnswer();

  // The chain: Next runs the remaining handlers; Abort keeps later handlers from running.
  void Next();
  // A suspended pass has ended its chain already (see Suspend): the answer written later leaves the chain alone.
  void Abort() {
    if (suspension_) return;
    index_ = kAborted;
    aborted_ = true;
  }
  void AbortWithStatus(int status);
  bool IsAborted() const { return aborted_; }

  // Request values, shared by the chain.
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Used by the engine: the chain to run, and how many of its handlers are middlewares (the head pass stops
  // there; every handler runs otherwise).
  void SetChain(const HandlersChain* chain, std::string full_path,
                std::vector<std::pair<std::string, std::string>> params, size_t middlewares);
  void OwnChain(HandlersChain chain);
  // The no-route or no-method status the engine answers when no handler of the chain did; 0 for a route.
  void SetUnmatched(int status) { unmatched_ = status; }
  int Unmatched() const { return unmatched_; }
  // Whether a handler of this pass may block (see Inline); true when no chain is set.
  bool PassMayBlock() const;
  // Starts the Prefetch steps of this pass's handlers; `resume` runs once all have finished. False when none
  // started: `resume` never runs.
  bool StartPrefetch(std::function<void()> resume);
  Response TakeResponse() { return std::move(res_); }

  // Used by the server: starts the head pass, and ends it with the body read (the answer and chain start over).
  void BeginHeadPass() { body_pending_ = true; }
  void EndHeadPass(std::string body);
  // Used by the server once the pass has returned: false when it was not suspended; otherwise `answered` runs once
  // the pass has also been resumed, on the thread that came second.
  bool EndSuspendedPass(std::function<void()> answered);

  struct Suspension;

 private:
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

  void parseQuery() const;

  Request req_;
  Response res_;
  Context ctx_;
  std::string path_;
  std::string raw_query_;
  std::string full_path_;
  std::string remote_addr_;
  boost::asio::io_context* loop_ = nullptr;
  BodyLimits limits_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::map<std::string, std::any, std::less<>> values_;
  std::shared_ptr<Suspension> suspension_;  // set by Suspend
  HandlersChain owned_;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;
  size_t middlewares_ = 0;
  int unmatched_ = 0;
  bool body_pending_ = false;
  bool written_ = false;
  bool aborted_ = false;
};

}  // namespace dms::httpx
