// The last decoding of each key's answer text. A read whose answer text equals the one kept for its key takes the
// kept decoding instead of decoding the same text again; any other text is decoded as usual and replaces it. The
// answer itself is always read afresh: only the work of decoding an unchanged text is saved. Bounded by the bytes
// of the kept keys and texts, the least lately used going first.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "apiclient/core_methods.h"
#include "service/json/json.h"

namespace dms::apiclient {

template <class T>
class DecodeMemo {
 public:
  explicit DecodeMemo(std::size_t maxBytes = std::size_t{8} << 20) : max_(maxBytes) {}
  DecodeMemo(const DecodeMemo&) = delete;
  DecodeMemo& operator=(const DecodeMemo&) = delete;

  // The decoding kept for `key` when it was made from `text`; none otherwise.
  std::shared_ptr<const T> Find(const std::string& key, std::string_view text) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || it->second->text != text) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Keeps `value` as the decoding of `text` for `key`, in place of what was kept for it.
  void Keep(const std::string& key, std::string_view text, std::shared_ptr<const T> value) {
    const std::size_t size = key.size() + text.size();
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = index_.find(key); it != index_.end()) drop(it->second);
    if (size > max_) return;
    order_.push_front(Entry{key, std::string(text), std::move(value)});
    index_.emplace(key, order_.begin());
    bytes_ += size;
    while (bytes_ > max_) drop(std::prev(order_.end()));
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return index_.size();
  }

 private:
  struct Entry {
    std::string key;
    std::string text;
    std::shared_ptr<const T> value;
  };
  using Iter = typename std::list<Entry>::iterator;

  void drop(Iter e) {
    bytes_ -= e->key.size() + e->text.size();
    index_.erase(e->key);
    order_.erase(e);
  }

  const std::size_t max_;
  mutable std::mutex mu_;
  std::list<Entry> order_;                       // most lately used first; guarded by mu_
  std::unordered_map<std::string, Iter> index_;  // guarded by mu_
  std::size_t bytes_ = 0;                        // guarded by mu_
};

// The memo's key of one record of a project.
inline std::string MemoKey(const std::string& projectId, const std::string& id) {
  return std::to_string(projectId.size()) + ':' + projectId + id;
}

// A decode target that leaves in `got` the kept decoding of an unchanged text, or decodes a new text and keeps it.
template <class T>
Target Memoized(DecodeMemo<T>& memo, std::string key, std::shared_ptr<const T>& got) {
  return Target::Func([&memo, key = std::move(key), &got](std::string_view raw) -> Error {
    if ((got = memo.Find(key, raw))) return nullptr;
    auto fresh = std::make_shared<T>();
    if (Error err = json::Unmarshal(raw, *fresh)) return err;
    memo.Keep(key, raw, fresh);
    got = std::move(fresh);
    return nullptr;
  });
}

}  // namespace dms::apiclient
