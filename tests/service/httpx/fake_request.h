// Runs one request through an engine in memory.
#pragma once

#include <boost/beast/http.hpp>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "service/httpx/context.h"
#include "service/httpx/engine.h"

namespace dms::httpx::testing {

inline Request MakeRequest(std::string_view method, std::string_view target, std::string body = {},
                           std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method_string(boost::beast::string_view(method.data(), method.size()));
  req.target(boost::beast::string_view(target.data(), target.size()));
  req.version(11);
  // set replaces an earlier field of the same name, so a header given twice keeps its last value.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  // Derives Content-Length from the method and body, so both must be in place first.
  req.prepare_payload();
  return req;
}

// The context after the request went through `engine`.
inline std::unique_ptr<Ctx> Serve(const Engine& engine, Request req, Context ctx = Context::Background()) {
  // On the heap, so references that handlers took to the context stay valid while the caller owns
  // it.
  auto c = std::make_unique<Ctx>(std::move(req), std::move(ctx));
  engine.ServeHTTP(*c);
  return c;
}

}  // namespace dms::httpx::testing
