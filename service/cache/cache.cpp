#include "service/cache/cache.h"

#include <pthread.h>

namespace dms::cache {

Sweeper::Sweeper(std::string thread_name, Clock::duration interval, std::function<void()> fn)
    : name_(std::move(thread_name)), interval_(interval), fn_(std::move(fn)) {
  thread_ = std::thread([this] { loop(); });
}

Sweeper::~Sweeper() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sweeper::loop() {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
    lock.unlock();
    fn_();
    lock.lock();
  }
}

}  // namespace dms::cache
