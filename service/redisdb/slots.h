// Cluster key slots and the map from slot to master node.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/redisdb/redisdb.h"

namespace dms::redisdb {

constexpr int kSlots = 16384;

// CRC16/XMODEM of the key's hash tag (the text between the first "{" and the next "}", when not empty), or of the
// whole key, modulo 16384.
int KeySlot(std::string_view key);

struct SlotMap {
  std::vector<std::string> nodes;       // master addresses
  std::array<int16_t, kSlots> owner{};  // index into nodes, -1 when no node serves the slot

  SlotMap() { owner.fill(-1); }
  // The master of a slot, or empty.
  const std::string& NodeOf(int slot) const;
  // A copy with one slot moved to addr.
  std::shared_ptr<const SlotMap> With(int slot, const std::string& addr) const;
};

// Reads a CLUSTER SLOTS reply; an empty host means the host of the node that answered.
Result<std::shared_ptr<const SlotMap>> ParseClusterSlots(const Reply& reply, const std::string& answered_by);

// "MOVED 3999 127.0.0.1:6381" / "ASK ..." → slot and address (an empty host taken from answered_by).
bool ParseRedirect(const std::string& err, std::string_view kind, const std::string& answered_by, int& slot,
                   std::string& addr);

}  // namespace dms::redisdb
