/*
 * Walks a JSON filter in place and swaps its time texts for what formatDynamicTimeValue returns.
 * Walk::map picks the keys, valueRule finds the texts under a key, and convert replaces them.
 */
#include "service/flow/filter_walk.h"

#include "service/flow/reltime_value.h"
#include "service/util/timex/timex.h"

namespace dms::flow {
namespace {

struct Walk {
  const ColumnMap& cols;
  const std::string& flowID;
  reltime::Time now;

  bool selected(const std::string& key) const {
    if (auto it = cols.find(key); it != cols.end()) return !it->second.Format.empty();
    return key == "createTime" || key == "modifyTime" || key == "createTime_default";
  }

  void convert(json::Value& v) const {
    // Both callers check is_string first, because get_ref throws on any other type. The new value
    // may be an object where a text stood.
    auto out = formatDynamicTimeValue(v.get_ref<const std::string&>(), now, flowID);
    if (out) v = std::move(*out);
  }

  void valueRule(json::Value& v) const {
    // Goes one layer deep: in {"$gte": text} the text is converted, while arrays and nested
    // objects stay.
    if (v.is_object()) {
      for (auto& [k, entry] : v.items()) {
        if (entry.is_string()) convert(entry);
      }
    } else if (v.is_string()) {
      convert(v);
    }
  }

  // Steps for the keys of one map; `level` 1 walks "$or", 2 walks "$and", 3 walks neither.
  void map(json::Value& m, int level) const {
    for (auto& [key, v] : m.items()) {
      // Only level 2 takes "$and" as a list of maps; at levels 1 and 3 it is a key like any other.
      if (level == 2 && key == "$and") {
        if (v.is_array()) {
          for (auto& e : v) {
            if (e.is_object()) map(e, 3);
          }
        }
        continue;
      }
      if (selected(key)) valueRule(v);
      if (level == 1 && key == "$or" && v.is_array()) {
        for (auto& e : v) {
          if (e.is_object()) map(e, 2);
        }
      }
    }
  }
};

}  // namespace

void FormatTableDataFilterInMap(json::Value& filterM, const ColumnMap& excelColNameTypeExtMap,
                                const std::string& flowID) {
  if (!filterM.is_object()) return;
  Walk{excelColNameTypeExtMap, flowID, timex::Now()}.map(filterM, 1);
}

}  // namespace dms::flow
