// Readable texts of id lists and maps for debug lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dms::bll {

// "[a b c]".
inline std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// "map[t1:[a b] t2:[c]]".
inline std::string MapText(const std::vector<std::pair<std::string, std::vector<std::string>>>& m) {
  std::string out = "map[";
  for (size_t i = 0; i < m.size(); ++i) {
    if (i > 0) out += ' ';
    out += m[i].first + ":" + ListText(m[i].second);
  }
  return out + "]";
}

}  // namespace dms::bll
