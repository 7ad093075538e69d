// Inner steps of the configuration, for its source and its tests.
#pragma once

#include <string>

namespace dms::internal::config::detail {

// The whole of C as indented JSON with every secret masked ("[CONFIG] JSON marshal error: …" on failure).
std::string ConfigJSON();

}  // namespace dms::internal::config::detail
