// The router engine: route groups, a route tree per method, middleware chains and the 404/405 answers.
//
// Patterns are made of "/"-separated segments: fixed texts, ":name" parameters and a final "*name" catch-all.
// A fixed segment wins over a parameter, a parameter over a catch-all; when the more specific branch finds no
// route further down, the next one is tried. A trailing slash or repeated slashes do not change a match. A
// catch-all's value is the rest of the path from its leading slash ("/index.html").
//
// A route runs the middlewares its group had when the route was registered, then its own handlers; the no-route
// and no-method answers run every middleware added to the engine. In the head pass (Ctx::BodyPending) a route
// runs only those middlewares, and the no-route and no-method answers run whole.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/httpx/context.h"

namespace dms::httpx {

class Engine;

class RouterGroup {
 public:
  RouterGroup& Use(Handler h);
  RouterGroup& Use(const HandlersChain& hs);
  RouterGroup Group(std::string_view relative, HandlersChain hs = {});
  void Handle(std::string_view method, std::string_view relative, HandlersChain hs);

  template <class... H>
  void GET(std::string_view rel, H&&... h) {
    Handle("GET", rel, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void POST(std::string_view rel, H&&... h) {
    Handle("POST", rel, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void PUT(std::string_view rel, H&&... h) {
    Handle("PUT", rel, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void PATCH(std::string_view rel, H&&... h) {
    Handle("PATCH", rel, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void DELETE(std::string_view rel, H&&... h) {
    Handle("DELETE", rel, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void OPTIONS(std::string_view rel, H&&... h) {
    Handle("OPTIONS", rel, HandlersChain{Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void HEAD(std::string_view rel, H&&... h) {
    Handle("HEAD", rel, HandlersChain{Handler(std::forward<H>(h))...});
  }

  const std::string& BasePath() const { return base_; }
  const HandlersChain& Handlers() const { return handlers_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain hs)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(hs)) {}

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

struct RouteInfo {
  std::string Method;
  std::string Path;
  size_t Handlers = 0;
};

class Engine : public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  void NoRoute(HandlersChain hs) { no_route_ = std::move(hs); }
  void NoMethod(HandlersChain hs) { no_method_ = std::move(hs); }
  // When set, a path that only other methods serve runs the no-method chain (405) instead of the no-route one.
  bool HandleMethodNotAllowed = false;

  // Runs the request through its route's chain, or through the no-method / no-route chain.
  void ServeHTTP(Ctx& c) const {
    Route(c);
    Serve(c);
  }
  // The two halves of ServeHTTP, so that the server can see whether the chain may block (Ctx::PassMayBlock)
  // before choosing the thread: Route picks the chain, Serve runs it and gives the plain 404/405 answer.
  void Route(Ctx& c) const;
  static void Serve(Ctx& c);

  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Node;
  void addRoute(std::string method, const std::string& path, HandlersChain hs, size_t middlewares);

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<RouteInfo> routes_;
  HandlersChain no_route_;
  HandlersChain no_method_;
};

// Joins a group path and a relative path with exactly one slash between them.
std::string JoinPaths(std::string_view base, std::string_view rel);

// The process-wide run mode: "debug" (also for ""), "release" or "test". Debug mode announces routes on standard
// error. Any other value is refused and leaves the mode as it was.
Error SetMode(std::string_view mode);
std::string Mode();

}  // namespace dms::httpx
