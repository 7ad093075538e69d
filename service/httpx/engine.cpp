/*
 * Registers routes in one tree of path segments per method, and serves a request by walking that
 * tree. Group and Handle flatten middlewares and handlers into a single chain, which addRoute
 * stores in the node where the pattern ends. Route then lends the Ctx a pointer to that chain, or
 * gives it a chain of its own when nothing matches, and Serve runs it. Only the run mode is
 * locked: the trees and route list are not, so registration must be over before threads serve
 * requests.
 */
#include "service/httpx/engine.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "service/logger/logger.h"

namespace dms::httpx {

namespace {

std::mutex g_mode_mu;
std::string g_mode = "debug";  // guarded by g_mode_mu

bool debugMode() {
  std::lock_guard<std::mutex> g(g_mode_mu);
  return g_mode == "debug";
}

// The segments of a pattern; empty segments (leading, trailing or doubled slashes) are dropped.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // The results are views into `path`, so its text must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Error SetMode(std::string_view mode) {
  if (mode.empty()) mode = "debug";
  if (mode != "debug" && mode != "release" && mode != "test") {
    return errors::Plain("http mode unknown: " + std::string(mode) + " (available mode: debug release test)");
  }
  std::lock_guard<std::mutex> g(g_mode_mu);
  g_mode = std::string(mode);
  return nullptr;
}

std::string Mode() {
  std::lock_guard<std::mutex> g(g_mode_mu);
  return g_mode;
}

std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  // Stripping the base first turns "/" and "ping" into "/ping", and "/api/" and "/x" into
  // "/api/x".
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

// One position in a pattern. A position has a single `param` child whatever the parameter is
// called, so "/a/:id" and "/a/:name/x" share it; the names are therefore kept in each Leaf.
struct Engine::Node {
  struct Leaf {
    HandlersChain handlers;
    std::vector<std::string> names;  // parameter names in path order
    std::string pattern;
    size_t middlewares = 0;  // leading handlers that came from the group
  };
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Leaf> leaf;
  std::unique_ptr<Leaf> catch_all;  // a "*name" segment here ends the pattern

  // Finds the route for path[pos..]; values collects parameter values in path order.
  const Leaf* match(std::string_view path, size_t pos, std::vector<std::string>& values) const {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) {
      if (leaf) return leaf.get();
      if (catch_all) {
        values.emplace_back(path.empty() || path.back() != '/' ? "" : "/");
        return catch_all.get();
      }
      return nullptr;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (auto it = statics.find(seg); it != statics.end()) {
      if (const Leaf* l = it->second->match(path, end, values)) return l;
    }
    if (param) {
      values.emplace_back(seg);
      if (const Leaf* l = param->match(path, end, values)) return l;
      values.pop_back();
    }
    if (catch_all) {
      // The rest of the path from the slash in front of this segment.
      size_t from = pos;
      while (from > 0 && path[from - 1] == '/') --from;
      values.emplace_back(path.substr(from));
      return catch_all.get();
    }
    return nullptr;
  }
};

Engine::Engine() : RouterGroup(this, "/", {}) {}
// Defined here because destroying the trees needs the complete Node, which the header only
// declares.
Engine::~Engine() = default;

RouterGroup& RouterGroup::Use(Handler h) {
  handlers_.push_back(std::move(h));
  return *this;
}

RouterGroup& RouterGroup::Use(const HandlersChain& hs) {
  handlers_.insert(handlers_.end(), hs.begin(), hs.end());
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain hs) {
  // A copy: a later Use on this group does not reach the new one.
  HandlersChain all = handlers_;
  all.insert(all.end(), hs.begin(), hs.end());
  return RouterGroup(engine_, JoinPaths(base_, relative), std::move(all));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain hs) {
  HandlersChain all = handlers_;
  all.insert(all.end(), hs.begin(), hs.end());
  // The group's own count, not that of `all`: with two middlewares and one handler the chain holds
  // three, and the head pass stops after two.
  engine_->addRoute(std::string(method), JoinPaths(base_, relative), std::move(all), handlers_.size());
}

void Engine::addRoute(std::string method, const std::string& path, HandlersChain hs, size_t middlewares) {
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  std::vector<std::string> names;
  std::unique_ptr<Node::Leaf>* slot = nullptr;
  const auto segs = splitSegments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string_view s = segs[i];
    // Segments are never empty, so front() is valid.
    if (s.front() == '*') {
      if (i + 1 != segs.size()) {
        logger::Errorf("route %s %s: a catch-all must be the last segment; route ignored", method, path);
        return;
      }
      names.emplace_back(s.substr(1));
      // The catch-all belongs to the node reached so far; no child is made for it.
      slot = &n->catch_all;
      break;
    }
    if (s.front() == ':') {
      names.emplace_back(s.substr(1));
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
      continue;
    }
    auto& child = n->statics[std::string(s)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  if (slot == nullptr) slot = &n->leaf;
  // Patterns that differ only in parameter names also meet here. Replacing the leaf frees its old
  // chain, which no Ctx may still be using.
  if (*slot) logger::Warnf("route %s %s registered twice; the later one is kept", method, path);
  *slot = std::make_unique<Node::Leaf>(Node::Leaf{std::move(hs), std::move(names), path, middlewares});
  // `hs` has been moved into the leaf, so the count is read there.
  routes_.push_back(RouteInfo{method, path, (*slot)->handlers.size()});
  if (debugMode()) {
    std::fprintf(stderr, "[HTTP-debug] %-7s %-40s --> %zu handlers\n", method.c_str(), path.c_str(),
                 (*slot)->handlers.size());
  }
}

void Engine::Route(Ctx& c) const {
  const std::string method = c.Method();
  const std::string& path = c.Path();
  // HEAD is answered as GET is, without the body (the server leaves it out), unless it has a route of its own.
  const std::string_view methods[] = {method, "GET"};
  const size_t tries = method == "HEAD" ? 2 : 1;
  for (size_t i = 0; i < tries; ++i) {
    auto it = trees_.find(methods[i]);
    if (it == trees_.end()) continue;
    std::vector<std::string> values;
    if (const Node::Leaf* l = it->second->match(path, 0, values)) {
      std::vector<std::pair<std::string, std::string>> params;
      params.reserve(values.size());
      for (size_t i = 0; i < values.size() && i < l->names.size(); ++i) {
        params.emplace_back(l->names[i], std::move(values[i]));
      }
      // The Ctx keeps only a pointer to the chain, so the engine must outlive the request.
      c.SetChain(&l->handlers, l->pattern, std::move(params), l->middlewares);
      return;
    }
  }
  bool other_method = false;
  if (HandleMethodNotAllowed) {
    for (const auto& [m, root] : trees_) {
      if (m == method) continue;
      std::vector<std::string> values;
      if (root->match(path, 0, values) != nullptr) {
        other_method = true;
        break;
      }
    }
  }
  HandlersChain chain = handlers_;
  const HandlersChain& tail = other_method ? no_method_ : no_route_;
  chain.insert(chain.end(), tail.begin(), tail.end());
  c.OwnChain(std::move(chain));
  // Must follow OwnChain, which resets the unmatched status to 0.
  c.SetUnmatched(other_method ? 405 : 404);
}

void Engine::Serve(Ctx& c) {
  c.Next();
  // An answer written by a middleware or a no-route handler stands; the plain text only fills the
  // gap.
  if (c.Unmatched() != 0 && !c.Written()) {
    if (c.Unmatched() == 405) {
      c.String(405, "405 method not allowed");
    } else {
      c.String(404, "404 page not found");
    }
  }
}

std::vector<RouteInfo> Engine::Routes() const { return routes_; }

}  // namespace dms::httpx
