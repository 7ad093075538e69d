/*
 * Suspends the pass, runs the work on a pool thread or else here, and resumes the pass once the
 * work has answered or its standard exception became an error answer.
 */
#include "internal/api/on_pool.h"

#include <exception>
#include <memory>
#include <utility>

#include "service/httpx/httpx.h"
#include "service/logger/logger.h"

namespace dms::api {
namespace {

void guarded(httpx::Ctx& c, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    logger::WithContext(c.RequestContext()).Errorf("[panic]: %s", e.what());
    httpx::ResError(c, errors::ErrInternalServer);
  }
}

}  // namespace

void OnPool(httpx::Ctx& c, bll::TaskRunner* pool, std::function<void()> work) {
  if (pool == nullptr) return work();
  // Shared, because after a refused TryGo the work and the resume action are still needed below.
  auto task = std::make_shared<std::function<void()>>(std::move(work));
  auto resume = std::make_shared<std::function<void()>>(c.Suspend());
  if (pool->TryGo([&c, task, resume] {
        guarded(c, *task);
        (*resume)();
      })) {
    return;
  }
  guarded(c, *task);
  (*resume)();
}

}  // namespace dms::api
