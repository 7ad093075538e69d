// What the write operations of the store take.
#pragma once

#include <utility>

#include "service/json/json.h"
#include "service/sqlstore/db/model.h"

namespace dms::sqlstore {

// A record model (a record, a reference to one, or a list of records) or a map from column name to value. A map
// is held by reference: it must outlive the call.
class Item {
 public:
  Item(db::Model m) : model_(std::move(m)) {}   // NOLINT: a record converts implicitly
  Item(const json::Value& map) : map_(&map) {}  // NOLINT: so does a map
  template <class T>
  static Item Of(T& v) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, json::Value>) {
      return Item(static_cast<const json::Value&>(v));
    } else {
      return Item(db::Model::Of(v));
    }
  }

  const db::Model& model() const { return model_; }
  // The map, or nullptr for a record model.
  const json::Value* map() const { return map_; }

 private:
  db::Model model_;
  const json::Value* map_ = nullptr;
};

}  // namespace dms::sqlstore
