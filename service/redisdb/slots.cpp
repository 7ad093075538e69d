/*
 * Maps keys to cluster slots and slots to node addresses, and reads the server answers that carry
 * this mapping. ParseClusterSlots builds a whole map, while With derives a changed copy for one
 * slot, so holders of the old map see no change. Owner entries are indexes into the node list, a
 * negative one meaning no known owner.
 */
#include "service/redisdb/slots.h"

#include <charconv>

#include "service/redisdb/conn.h"

namespace dms::redisdb {
namespace {

// Bitwise CRC16, high bit first, starting from 0. It must agree with the hash the cluster nodes
// use, or commands go to the wrong node.
uint16_t crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char ch : s) {
    crc ^= static_cast<uint16_t>(ch) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

std::string hostOf(const std::string& addr) {
  std::string host;
  int port = 0;
  if (!SplitAddr(addr, host, port)) return "127.0.0.1";
  return host;
}

std::string joinAddr(const std::string& host, int64_t port) {
  // Brackets keep the colons of an IPv6 host apart from the port: "::1" with 7000 gives
  // "[::1]:7000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// Only a non-empty tag between the first '{' and the next '}' is hashed, so "{u1}.a" and "{u1}.b"
// share a slot; "{}a" is hashed whole.
int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return crc16(key) % kSlots;
}

const std::string& SlotMap::NodeOf(int slot) const {
  static const std::string kNone;
  if (slot < 0 || slot >= kSlots || owner[slot] < 0) return kNone;
  return nodes[owner[slot]];
}

std::shared_ptr<const SlotMap> SlotMap::With(int slot, const std::string& addr) const {
  auto m = std::make_shared<SlotMap>(*this);
  int16_t idx = -1;
  for (size_t i = 0; i < m->nodes.size(); ++i) {
    if (m->nodes[i] == addr) idx = static_cast<int16_t>(i);
  }
  if (idx < 0) {
    m->nodes.push_back(addr);
    idx = static_cast<int16_t>(m->nodes.size() - 1);
  }
  if (slot >= 0 && slot < kSlots) m->owner[slot] = idx;
  return m;
}

Result<std::shared_ptr<const SlotMap>> ParseClusterSlots(const Reply& reply, const std::string& answered_by) {
  if (reply.IsError()) return errors::Plain(reply.str);
  if (reply.kind != Reply::Kind::kArray || reply.elements.empty()) {
    return errors::Plain("redis: cluster has no slots");
  }
  auto m = std::make_shared<SlotMap>();
  for (const Reply& range : reply.elements) {
    if (range.kind != Reply::Kind::kArray || range.elements.size() < 3) continue;
    const Reply& master = range.elements[2];
    if (master.kind != Reply::Kind::kArray || master.elements.size() < 2) continue;
    int64_t from = range.elements[0].integer, to = range.elements[1].integer;
    // This check keeps the owner writes below inside the table; a range that fails it is skipped
    // and the others still count.
    if (from < 0 || to >= kSlots || from > to) continue;
    std::string host = master.elements[0].str;
    // The node may not name its own host; the one that answered is then used with the reported
    // port.
    if (host.empty() || host == "?") host = hostOf(answered_by);
    std::string addr = joinAddr(host, master.elements[1].integer);
    int16_t idx = -1;
    for (size_t i = 0; i < m->nodes.size(); ++i) {
      if (m->nodes[i] == addr) idx = static_cast<int16_t>(i);
    }
    if (idx < 0) {
      m->nodes.push_back(addr);
      idx = static_cast<int16_t>(m->nodes.size() - 1);
    }
    for (int64_t s = from; s <= to; ++s) m->owner[s] = idx;
  }
  if (m->nodes.empty()) return errors::Plain("redis: cluster has no slots");
  return std::shared_ptr<const SlotMap>(std::move(m));
}

// With kind "MOVED", the text "MOVED 3999 :7001" gives slot 3999 and the answering node's host
// with port 7001. The slot may already be overwritten when the result is false.
bool ParseRedirect(const std::string& err, std::string_view kind, const std::string& answered_by, int& slot,
                   std::string& addr) {
  std::string_view s(err);
  if (s.size() <= kind.size() + 1 || s.substr(0, kind.size()) != kind || s[kind.size()] != ' ') return false;
  s.remove_prefix(kind.size() + 1);
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + sp, slot);
  if (ec != std::errc() || p != s.data() + sp) return false;
  addr = std::string(s.substr(sp + 1));
  if (!addr.empty() && addr.front() == ':') addr = hostOf(answered_by) + addr;
  return !addr.empty();
}

}  // namespace dms::redisdb
