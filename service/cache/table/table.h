// Table definitions read through the caller's in-process cache (60 s), the Redis hash "<project>:table" (field: the
// table id) and the platform's table service.
#pragma once

#include <memory>
#include <string>

#include "service/cache/update.h"
#include "service/interfaces/interfaces.h"

namespace dms::cache::table {

using Table = Entry;

// The definition, shared read-only with every other caller of the entry.
Result<std::shared_ptr<const json::Value>> Get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                                               interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                               const std::string& id);

// The same definition decoded into the caller's own variable (a TableSchema, say).
template <class T>
[[nodiscard]] Error Get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                        interfaces::DataAquisitionClient& dataClient, const std::string& project, const std::string& id,
                        T* result);

// The definition decoded as T once per in-process entry, shared read-only with every other caller of the entry;
// it fails as the form above does.
template <class T>
Result<std::shared_ptr<const T>> GetShared(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                                           interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                           const std::string& id);

namespace detail {
Result<ReadOutcome> get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                        interfaces::DataAquisitionClient& dataClient, const std::string& project, const std::string& id,
                        const Check& check);
}  // namespace detail

template <class T>
Error Get(const Context& ctx, EntryCache& local, redisdb::Client& cli, interfaces::DataAquisitionClient& dataClient,
          const std::string& project, const std::string& id, T* result) {
  Check check;
  if (result != nullptr) check = [result](const std::string& text) { return json::Unmarshal(text, *result); };
  auto out = detail::get(ctx, local, cli, dataClient, project, id, check);
  if (out.err) return out.err;
  return DecodeHit(out.value(), result);
}

template <class T>
Result<std::shared_ptr<const T>> GetShared(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                                           interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                           const std::string& id) {
  std::shared_ptr<T> fresh;
  Check check = [&fresh](const std::string& text) {
    fresh = std::make_shared<T>();
    return json::Unmarshal(text, *fresh);
  };
  auto out = detail::get(ctx, local, cli, dataClient, project, id, check);
  if (out.err) return out.err;
  const std::shared_ptr<Decodings>& typed = out.value().entry.Typed;
  if (!out.value().checked) {
    if (typed) {
      if (auto known = typed->Find<T>()) return known;
    }
    fresh = std::make_shared<T>();
    if (Error err = DecodeHit(out.value(), fresh.get())) return err;
  }
  std::shared_ptr<const T> done = std::move(fresh);
  if (typed) typed->Keep(done);
  return done;
}

}  // namespace dms::cache::table
