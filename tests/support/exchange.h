// One HTTP/1.1 exchange with the binary or a stand-in, for the tests that start them.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "service/json/json.h"
#include "tests/support/wait.h"

namespace dms::testing {

namespace http = boost::beast::http;
using Json = json::Value;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  Json JSON() const { return Json::parse(body, nullptr, false); }
  // The error document's code; 0 when there is none.
  int64_t Code() const {
    Json j = JSON();
    return j.is_object() && j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int64_t>() : 0;
  }
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP/1.1 exchange on a connection of its own.
// `guard` bounds the whole exchange, only against hangs: every step is asynchronous under the stream's deadline
// (a blocking read or write would not see it), so a server that stalls fails the exchange with status -1 and a
// body naming the request and the step it stalled in.
inline Answer Exchange(const std::string& hostport, http::verb verb, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::steady_clock::duration guard = kGuard) {
  Answer a;
  const std::string what = std::string(http::to_string(verb)) + " " + target + " to " + hostport;
  auto failed = [&](const char* step, const boost::beast::error_code& ec) {
    a.status = -1;
    a.body = what + ": " + step + ": " +
             (ec == boost::beast::error::timeout
                  ? "no progress within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(guard).count()) + " s"
                  : ec.message());
  };
  try {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    boost::beast::tcp_stream stream(ioc);
    const size_t colon = hostport.rfind(':');
    const auto endpoints = resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, hostport);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : headers) req.set(k, v);  // a given Content-Type wins
    req.body() = body;
    req.prepare_payload();

    // One deadline for connect, write and read together.
    stream.expires_after(guard);
    boost::beast::error_code connected;
    stream.async_connect(endpoints, [&](const boost::beast::error_code& ec, const auto&) { connected = ec; });
    ioc.run();
    if (connected) {
      failed("connect", connected);
      return a;
    }
    // A server may answer before the body is in (a refusal) and stop reading: the read starts with the write, its
    // answer is read all the same, and a write that failed shows only when no answer came.
    boost::beast::error_code wrote, read;
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::async_write(stream, req, [&](const boost::beast::error_code& ec, size_t) { wrote = ec; });
    http::async_read(stream, buf, res, [&](const boost::beast::error_code& ec, size_t) { read = ec; });
    ioc.restart();
    ioc.run();
    if (read) {
      const bool write_stalled = wrote == boost::beast::error::timeout;
      failed(write_stalled || (wrote && read != boost::beast::error::timeout) ? "write" : "read",
             write_stalled || !wrote ? read : wrote);
      return a;
    }
    a.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers[name] = std::string(f.value());
    }
    a.body = res.body();
  } catch (const std::exception& e) {
    a.status = -1;
    a.body = what + ": " + e.what();
  }
  return a;
}

}  // namespace dms::testing
