/*
 * Narrows the candidate instances of a service to those whose metadata agrees with a given map.
 * The filter built by Metadata logs the service and the candidates first, then applies Keep to
 * each node and preserves their order.
 */
#include "apiclient/filter/filter.h"

#include "service/logger/logger.h"

namespace dms::apiclient::filter {

namespace {

// For a=1 and b=2 this gives "map[a:1 b:2]"; std::map sorts the keys, so equal maps log alike.
std::string pairs(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) out += ' ';
    out += it->first + ":" + it->second;
  }
  return out + "]";
}

std::string keys(const std::map<std::string, std::string>& m) {
  std::string out = "[";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) out += ' ';
    out += it->first;
  }
  return out + "]";
}

}  // namespace

bool Keep(const std::map<std::string, std::string>& filter, const std::map<std::string, std::string>& node) {
  if (filter.empty()) return true;
  // Without this test the loop below would find nothing to reject and keep the node.
  if (node.empty()) return false;
  // The test runs from node to filter: with filter {a:1, b:2}, node {a:1} stays, but {a:1, c:3} is
  // dropped because c is not in the filter.
  for (const auto& [k, v] : node) {
    auto it = filter.find(k);
    if (it == filter.end() || it->second != v) return false;
  }
  return true;
}

NodeFilter Metadata(std::map<std::string, std::string> md) {
  return [md = std::move(md)](const CallInfo& call, const std::vector<Node>& nodes) {
    // The call's own metadata (tokens among it) stays out of the log: its service names the call.
    logger::Infof("grpc client context: {service:%s} metadata %s", call.Service, pairs(md));
    for (const auto& n : nodes) {
      logger::Infof("grpc client metadata nodes, Scheme: %s, Metadata keys: %s, Address: %s", n.Scheme,
                    keys(n.Metadata), n.Address);
    }
    if (md.empty()) return nodes;
    std::vector<Node> kept;
    for (const auto& n : nodes) {
      if (Keep(md, n.Metadata)) kept.push_back(n);
    }
    return kept;
  };
}

}  // namespace dms::apiclient::filter
