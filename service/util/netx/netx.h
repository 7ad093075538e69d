// Host network facts shared by the servers that announce their endpoints.
#pragma once

#include <cstddef>
#include <string>

namespace dms::netx {

// The address other hosts reach this one by: the first global IPv4 address of the lowest-indexed interface that is
// up (IPv6 only when there is no IPv4), else "127.0.0.1". Both servers use it so their registered hosts agree.
std::string LocalInterfaceAddress();

// The process's open descriptors and its limit of them, for the servers' logs when they run out.
size_t OpenDescriptors();
size_t DescriptorLimit();

}  // namespace dms::netx
