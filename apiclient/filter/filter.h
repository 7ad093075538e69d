// The node filter: which registered instances of a platform service a call may go to.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dms::apiclient::filter {

struct Node {
  std::string ID;
  std::string Scheme;   // "grpc"
  std::string Address;  // host:port
  std::map<std::string, std::string> Metadata;
  int64_t Weight = 1;
};

// What the balancer knows of the call being placed: the instance is picked when the call takes its stub, before
// its method and metadata are known.
struct CallInfo {
  std::string Service;  // full service name ("core.UserService")
};

using NodeFilter = std::function<std::vector<Node>(const CallInfo&, const std::vector<Node>&)>;

// Keeps the nodes whose own metadata is non-empty and whose every pair is in `md`; an empty `md` keeps all.
// Logs the call's service and each candidate; metadata values of the instances are not logged.
NodeFilter Metadata(std::map<std::string, std::string> md);

// The filtering alone, without logs.
bool Keep(const std::map<std::string, std::string>& filter, const std::map<std::string, std::string>& node);

}  // namespace dms::apiclient::filter
