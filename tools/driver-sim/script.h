// The answers a simulated driver gives, read from a JSON script.
//
// A script is an object with one entry per stream ("schema", "start", "run", "writeTag", "batchRun", "debug")
// and an optional "default" for the streams it does not name. Each entry is one rule or a list of rules: the
// n-th request on a stream gets the n-th rule, the last rule serves every request after it. A rule:
//   {"code": 200, "error": "", "result": <any>}   the result document (defaults: 200, "", null; "{}" on schema)
//   "document": <any>                            send this JSON value as the whole document instead
//   "raw": "text"                                send these bytes verbatim (need not be JSON)
//   "rawHex": "ff41"                             send these bytes, given as hexadecimal pairs (need not be UTF-8)
//   "echo": "request" | "serialNo"               the result is the request's id or serial number
//   "delayMs": 250                               answer after this long
//   "holdUntil": "/path"                         answer once this file exists (checked every 20 ms)
//   "reply": "once" | "never" | "twice" | "unknownId" | "outOfOrder"
// "unknownId" answers under an id that no request carries; "outOfOrder" keeps the answer back until the next
// answer on the same stream has gone out. Texts inside "result" and "document" may hold {{request}},
// {{serialNo}}, {{tableId}}, {{id}} and {{data}} (a debug request's data), replaced by the request's values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::tools::driversim {

enum class StreamKind { kSchema = 0, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr size_t kStreamCount = 6;
inline constexpr std::array<std::string_view, kStreamCount> kStreamNames = {"schema",   "start",    "run",
                                                                            "writeTag", "batchRun", "debug"};

// The stream named `name`, or nullopt.
std::optional<StreamKind> StreamByName(std::string_view name);

enum class ReplyMode { kOnce, kNever, kTwice, kUnknownId, kOutOfOrder };

struct Rule {
  ReplyMode mode = ReplyMode::kOnce;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> raw;
  std::optional<json::Value> document;
  int64_t code = 200;
  std::string error;
  std::optional<json::Value> result;  // unset: null, or "{}" on the schema stream
  std::string echo;                   // "", "request" or "serialNo"
  std::string holdUntil;              // "": no hold
};

// The values of a request that answers may refer to.
struct RequestFields {
  std::string request;
  std::string table_id;
  std::string id;
  std::string serial_no;
  std::string data;
};

class Script {
 public:
  // Every stream answers at once with code 200.
  Script() = default;
  static Result<Script> Parse(std::string_view text);
  static Result<Script> Load(const std::string& path);

  // The rule for the n-th (0-based) request of a stream.
  const Rule& RuleFor(StreamKind kind, uint64_t n) const;

  // The bytes of the answer that `rule` gives to the request `req` on stream `kind`.
  static std::string Message(StreamKind kind, const Rule& rule, const RequestFields& req);

 private:
  std::array<std::vector<Rule>, kStreamCount> rules_;
  Rule default_;
};

}  // namespace dms::tools::driversim
