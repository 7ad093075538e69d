// Many HTTP/1.1 requests in flight at once, each on a connection of its own, driven by one I/O thread: for callers
// that wait (commands on a silent driver) without a thread each.
#pragma once

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dms::tools::cmdload {

class Flood {
 public:
  struct Answer {
    int status = 0;  // 0: none yet; -1: the connection failed
    std::string body;
  };
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // Sends `n` copies of `req` to `hostport` ("127.0.0.1:8080").
  Flood(const std::string& hostport, int n, Request req) : answers_(static_cast<size_t>(n)) {
    req.set(boost::beast::http::field::host, hostport);
    req.prepare_payload();
    const size_t colon = hostport.rfind(':');
    boost::asio::ip::tcp::resolver resolver(ioc_);
    const auto eps = resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1));
    for (int i = 0; i < n; ++i) {
      auto c = std::make_shared<Call>(ioc_, req);
      calls_.push_back(c);
      start(c, static_cast<size_t>(i), eps);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Flood() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int Sent() const { return sent_.load(); }
  int Answered() const { return answered_.load(); }
  // Waits until every request has its answer (or its failure), up to `guard`; true when all have.
  bool Wait(std::chrono::steady_clock::duration guard) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, guard, [this] { return answered_.load() == static_cast<int>(answers_.size()); });
  }
  // Closes every connection still waiting (its caller leaves).
  void Abandon() {
    boost::asio::post(ioc_, [this] {
      for (auto& c : calls_) c->stream.socket().close();
    });
  }
  std::vector<Answer> Answers() {
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
  }

 private:
  struct Call {
    Call(boost::asio::io_context& ioc, const Request& r) : stream(ioc), req(r) {}
    boost::beast::tcp_stream stream;
    Request req;
    boost::beast::flat_buffer buf;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  void start(const std::shared_ptr<Call>& c, size_t i, const boost::asio::ip::tcp::resolver::results_type& eps) {
    c->stream.async_connect(eps, [this, c, i](boost::beast::error_code ec, const auto&) {
      if (ec) return done(i, {-1, ec.message()});
      boost::beast::http::async_write(c->stream, c->req, [this, c, i](boost::beast::error_code ec, size_t) {
        if (ec) return done(i, {-1, ec.message()});
        sent_.fetch_add(1);
        boost::beast::http::async_read(c->stream, c->buf, c->res, [this, c, i](boost::beast::error_code ec, size_t) {
          if (ec) return done(i, {-1, ec.message()});
          done(i, {static_cast<int>(c->res.result_int()), c->res.body()});
          c->stream.socket().close();
        });
      });
    });
  }
  void done(size_t i, Answer a) {
    {
      std::lock_guard<std::mutex> l(mu_);
      answers_[i] = std::move(a);
      answered_.fetch_add(1);
    }
    cv_.notify_all();
  }

  boost::asio::io_context ioc_;
  std::vector<std::shared_ptr<Call>> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;  // guarded by mu_
  std::atomic<int> sent_{0}, answered_{0};
  std::thread thread_;
};

}  // namespace dms::tools::cmdload
