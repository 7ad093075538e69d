// The command road's operations in forms that wait on the calling thread, for tests that may hold it.
#pragma once

#include <string>
#include <utility>

#include "internal/bll/driver/commands.h"
#include "internal/bll/driver/done.h"

namespace dms::bll {

inline Result<json::Value> WaitRun(Commands& road, const Context& ctx, const Caller& caller,
                                   const entity::Command& cmd) {
  return Wait<json::Value>([&](Done<json::Value> d) { road.Run(ctx, caller, cmd, std::move(d)); });
}

inline Result<json::Value> WaitWriteTag(Commands& road, const Context& ctx, const Caller& caller,
                                        const entity::WriteTag& tag) {
  return Wait<json::Value>([&](Done<json::Value> d) { road.WriteTag(ctx, caller, tag, std::move(d)); });
}

inline Result<std::string> WaitBatchRun(Commands& road, const Context& ctx, const Caller& caller,
                                        const entity::BatchRunConfig& cfg) {
  return Wait<std::string>([&](Done<std::string> d) { road.BatchRun(ctx, caller, cfg, std::move(d)); });
}

}  // namespace dms::bll
