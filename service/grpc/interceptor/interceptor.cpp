#include "service/grpc/interceptor/interceptor.h"

#include <charconv>
#include <exception>
#include <unordered_map>
#include <utility>

namespace dms::grpcserver {

void PendingReply::Complete(UnaryReply r) {
  std::unique_lock<std::mutex> l(mu_);
  if (done_ || result_) return;
  if (!deliver_) {
    result_.emplace(std::move(r));
    return;
  }
  done_ = true;
  std::vector<Step> steps = std::move(steps_);
  std::function<void(UnaryReply)> deliver = std::move(deliver_);
  l.unlock();
  finish(std::move(steps), std::move(r), std::move(deliver));
}

void PendingReply::Then(Step step) {
  std::lock_guard<std::mutex> l(mu_);
  steps_.push_back(std::move(step));
}

void PendingReply::Deliver(std::function<void(UnaryReply)> deliver) {
  std::unique_lock<std::mutex> l(mu_);
  if (done_) return;
  if (!result_) {
    deliver_ = std::move(deliver);
    return;
  }
  done_ = true;
  std::vector<Step> steps = std::move(steps_);
  UnaryReply r = std::move(*result_);
  result_.reset();
  l.unlock();
  finish(std::move(steps), std::move(r), std::move(deliver));
}

void PendingReply::finish(std::vector<Step> steps, UnaryReply r, std::function<void(UnaryReply)> deliver) {
  for (auto& step : steps) {
    try {
      r = step(std::move(r));
    } catch (const std::exception& e) {
      r = UnaryReply{nullptr, errors::Plain(std::string("unknown request error: ") + e.what()), nullptr};
    } catch (...) {
      r = UnaryReply{nullptr, errors::Plain("unknown request error"), nullptr};
    }
  }
  deliver(std::move(r));
}

namespace {

// Descriptor numbers are the process's: one table for every server. An entry is only ever overwritten, by the next
// connection handed over on the same number, so a call on a live connection always reads its own.
struct FdPeers {
  std::mutex mu;
  std::unordered_map<int, std::string> peers;  // guarded by mu
};

FdPeers& fdPeers() {
  static auto* t = new FdPeers();  // never destroyed: calls may still be served while the process exits
  return *t;
}

}  // namespace

void RememberPeer(int fd, std::string peer) {
  auto& t = fdPeers();
  std::lock_guard<std::mutex> l(t.mu);
  t.peers[fd] = std::move(peer);
}

std::string PeerOf(const std::string& grpc_peer) {
  constexpr std::string_view kFd = "fd:";
  if (grpc_peer.compare(0, kFd.size(), kFd) != 0) return grpc_peer;
  int fd = -1;
  const char* b = grpc_peer.data() + kFd.size();
  const char* e = grpc_peer.data() + grpc_peer.size();
  if (std::from_chars(b, e, fd).ec != std::errc{}) return grpc_peer;
  auto& t = fdPeers();
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.peers.find(fd);
  return it == t.peers.end() ? grpc_peer : it->second;
}

}  // namespace dms::grpcserver
