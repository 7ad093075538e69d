#include "service/sqlstore/db/canceller.h"

#include "service/logger/logger.h"

namespace dms::sqlstore::db {

namespace {
// Cancel requests waiting for the worker; past that a statement runs on to its own end.
constexpr size_t kQueueLimit = 1024;
}  // namespace

Canceller::~Canceller() {
  std::unique_ptr<exec::WorkerPool> pool;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    pool = std::move(pool_);
  }
  if (pool) pool->Stop();  // sends what is queued
}

void Canceller::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  if (!pool_) pool_ = std::make_unique<exec::WorkerPool>(exec::kSqlCancelThread, 1, kQueueLimit);
  if (!pool_->TrySubmit(std::move(job))) logger::Warnf("sql: too many cancel requests waiting; one is dropped");
}

}  // namespace dms::sqlstore::db
