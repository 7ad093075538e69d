/*
 * Turns a JSON script into per-stream rule lists and builds the answer bytes a rule describes.
 * Load reads a file and hands its text to Parse, which validates each entry through parseRules and
 * parseRule and stops at the first error. After that a caller picks a rule with RuleFor and passes
 * it to Message with the request's values. Message renders bytes only: the rule's mode, delay and
 * holdUntil are stored here but not acted on.
 */
#include "tools/driver-sim/script.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace dms::tools::driversim {
namespace {

Result<Rule> parseRule(const json::Value& j) {
  if (!j.is_object()) return errors::New("a rule must be a JSON object");
  Rule r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& v = it.value();
    if (key == "code") {
      if (!v.is_number_integer()) return errors::New("\"code\" must be an integer");
      r.code = v.get<int64_t>();
    } else if (key == "error") {
      if (!v.is_string()) return errors::New("\"error\" must be a text");
      r.error = v.get<std::string>();
    } else if (key == "result") {
      // An explicit null still sets the optional, so on the schema stream it yields null instead
      // of the "{}" default.
      r.result = v;
    } else if (key == "document") {
      r.document = v;
    } else if (key == "raw") {
      if (!v.is_string()) return errors::New("\"raw\" must be a text");
      r.raw = v.get<std::string>();
    } else if (key == "rawHex") {
      // Bytes that no JSON text can carry (not valid UTF-8, say), as pairs of hexadecimal digits.
      if (!v.is_string() || v.get_ref<const std::string&>().size() % 2 != 0) {
        return errors::New("\"rawHex\" must be a text of hexadecimal digit pairs");
      }
      const std::string& hex = v.get_ref<const std::string&>();
      std::string bytes;
      for (size_t i = 0; i < hex.size(); i += 2) {
        // isxdigit guards stoi, which throws on a non-digit, and the cast keeps bytes above 127
        // from being passed as negative values. "ff41" gives 15*16+15 = 255 and 4*16+1 = 65, so
        // two bytes.
        const int hi =
            std::isxdigit(static_cast<unsigned char>(hex[i])) ? std::stoi(hex.substr(i, 1), nullptr, 16) : -1;
        const int lo =
            std::isxdigit(static_cast<unsigned char>(hex[i + 1])) ? std::stoi(hex.substr(i + 1, 1), nullptr, 16) : -1;
        if (hi < 0 || lo < 0) return errors::New("\"rawHex\" must be a text of hexadecimal digit pairs");
        bytes.push_back(static_cast<char>(hi * 16 + lo));
      }
      // Shares its field with "raw"; if a rule has both keys, the one visited later wins.
      r.raw = std::move(bytes);
    } else if (key == "holdUntil") {
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) return errors::New("\"holdUntil\" must be a path");
      r.holdUntil = v.get<std::string>();
    } else if (key == "echo") {
      if (!v.is_string() || (v != "request" && v != "serialNo")) {
        return errors::New("\"echo\" must be \"request\" or \"serialNo\"");
      }
      r.echo = v.get<std::string>();
    } else if (key == "delayMs") {
      if (!v.is_number_integer() || v.get<int64_t>() < 0) return errors::New("\"delayMs\" must be a count");
      r.delay = std::chrono::milliseconds(v.get<int64_t>());
    } else if (key == "reply") {
      const std::string m = v.is_string() ? v.get<std::string>() : "";
      if (m == "once") {
        r.mode = ReplyMode::kOnce;
      } else if (m == "never") {
        r.mode = ReplyMode::kNever;
      } else if (m == "twice") {
        r.mode = ReplyMode::kTwice;
      } else if (m == "unknownId") {
        r.mode = ReplyMode::kUnknownId;
      } else if (m == "outOfOrder") {
        r.mode = ReplyMode::kOutOfOrder;
      } else {
        return errors::New("\"reply\" must be once, never, twice, unknownId or outOfOrder");
      }
    } else {
      // Rejecting unknown keys makes a misspelt one fail at parsing instead of leaving a default
      // in force.
      return errors::New("unknown rule key \"" + key + "\"");
    }
  }
  return r;
}

Result<std::vector<Rule>> parseRules(const json::Value& j) {
  std::vector<Rule> out;
  if (j.is_array()) {
    for (const auto& e : j) {
      auto r = parseRule(e);
      if (r.err) return r.err;
      out.push_back(std::move(r.value()));
    }
    // An empty list in rules_ means that the script does not name the stream, so a named stream
    // must have at least one rule.
    if (out.empty()) return errors::New("a rule list must not be empty");
    return out;
  }
  auto r = parseRule(j);
  if (r.err) return r.err;
  out.push_back(std::move(r.value()));
  return out;
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a value that contains its own placeholder
  // cannot loop forever. `from` must not be empty, or the loop would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Fills the placeholders in every text of `v`, keys included.
json::Value substitute(const json::Value& v, const RequestFields& req) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s.find("{{") == std::string::npos) return v;
    // Order matters: each call also scans what earlier ones inserted. Data goes last, so
    // placeholders inside a debug request's data stay as they are.
    replaceAll(s, "{{request}}", req.request);
    replaceAll(s, "{{serialNo}}", req.serial_no);
    replaceAll(s, "{{tableId}}", req.table_id);
    replaceAll(s, "{{id}}", req.id);
    replaceAll(s, "{{data}}", req.data);
    return s;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(substitute(e, req));
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = substitute(it.value(), req);
    return out;
  }
  return v;
}

// Request values can carry invalid UTF-8, on which dump would throw by default; the replace
// handler writes U+FFFD instead.
std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

std::optional<StreamKind> StreamByName(std::string_view name) {
  for (size_t i = 0; i < kStreamCount; ++i) {
    // The cast relies on kStreamNames listing the names in the order of the StreamKind values.
    if (kStreamNames[i] == name) return static_cast<StreamKind>(i);
  }
  return std::nullopt;
}

Result<Script> Script::Parse(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value.
  json::Value j = json::Value::parse(text, nullptr, false);
  if (j.is_discarded()) return errors::New("script is not JSON");
  if (!j.is_object()) return errors::New("a script must be a JSON object");
  Script s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto rules = parseRules(it.value());
    if (rules.err) return errors::Wrap(rules.err, "script entry \"" + it.key() + "\"");
    if (it.key() == "default") {
      // A list holding exactly one rule is accepted too, because parseRules returns both forms as
      // a vector.
      if (rules.value().size() != 1) return errors::New("\"default\" takes one rule");
      s.default_ = std::move(rules.value().front());
      continue;
    }
    auto kind = StreamByName(it.key());
    if (!kind) return errors::New("unknown stream \"" + it.key() + "\" in script");
    s.rules_[static_cast<size_t>(*kind)] = std::move(rules.value());
  }
  return s;
}

Result<Script> Script::Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return errors::New("cannot read script " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return Parse(ss.str());
}

const Rule& Script::RuleFor(StreamKind kind, uint64_t n) const {
  const auto& list = rules_[static_cast<size_t>(kind)];
  if (list.empty()) return default_;
  // With three rules, n = 0, 1, 2 picks those indexes and n = 7 picks index 2. The reference
  // points into this Script and must not outlive it.
  return list[n < list.size() ? n : list.size() - 1];
}

std::string Script::Message(StreamKind kind, const Rule& rule, const RequestFields& req) {
  // The first match wins: raw, then document, then the built result. The first two ignore code,
  // error, echo and result, and raw gets no placeholder substitution.
  if (rule.raw) return *rule.raw;
  if (rule.document) return dump(substitute(*rule.document, req));
  json::Value doc = json::Value::object();
  doc["code"] = rule.code;
  doc["error"] = rule.error;
  if (rule.echo == "request") {
    doc["result"] = req.request;
  } else if (rule.echo == "serialNo") {
    doc["result"] = req.serial_no;
  } else if (rule.result) {
    doc["result"] = substitute(*rule.result, req);
  } else if (kind == StreamKind::kSchema) {
    // A text of two characters, not an object: the default rule gives "result":"{}" with the
    // quotes.
    doc["result"] = "{}";
  } else {
    doc["result"] = nullptr;
  }
  return dump(doc);
}

}  // namespace dms::tools::driversim
