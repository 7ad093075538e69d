// The program's one JSON engine: fixed settings, records written in field order under their keys.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::json {

// The untyped value ("any"). Decoded objects keep document order in memory; decoded numbers are doubles.
using Value = nlohmann::ordered_json;

// Embedded raw JSON; must hold valid JSON when written (written compacted). Empty is written as null.
struct RawMessage {
  std::string data;
  bool operator==(const RawMessage&) const = default;
};

// An untyped value whose object keys are written in stored order (plain Values write keys sorted).
struct Ordered {
  Value value;
  bool operator==(const Ordered&) const = default;
};

template <class T>
Result<std::string> Marshal(const T&) {
  return Result<std::string>(errors::Plain("json: not implemented"));
}
template <class T>
Result<std::string> MarshalIndent(const T&, std::string_view, std::string_view) {
  return Result<std::string>(errors::Plain("json: not implemented"));
}
template <class T>
Error Unmarshal(std::string_view, T&) {
  return errors::Plain("json: not implemented");
}
template <class T>
Result<Value> ToValue(const T&) {
  return Result<Value>(errors::Plain("json: not implemented"));
}
template <class T>
Error FromValue(const Value&, T&) {
  return errors::Plain("json: not implemented");
}

// Writes one document per Encode, each followed by a newline.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(&out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  void SetEscapeHTML(bool on) { escape_html_ = on; }
  template <class T>
  Error Encode(const T&) {
    return errors::Plain("json: not implemented");
  }

 private:
  std::ostream* out_;
  std::string prefix_, indent_;
  bool escape_html_ = true;
};

// Reads a stream of documents, one per Decode.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(&in) {}
  template <class T>
  Error Decode(T&) {
    return errors::Plain("json: not implemented");
  }
  // Whether another document follows.
  bool More() { return false; }

 private:
  std::istream* in_;
};

inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }
inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }

// Deep copy through JSON: encodes src and decodes the text into dst.
template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return errors::New("dst cannot be nil");
  if (src == nullptr) return errors::New("src cannot be nil");
  auto enc = Marshal(*src);
  if (enc.err) return errors::New(fmt::sprintf("unable to marshal src: %s", enc.err.Text()));
  if (Error err = Unmarshal(enc.value, *dst))
    return errors::New(fmt::sprintf("unable to unmarshal into dst: %s", err.Text()));
  return nullptr;
}

}  // namespace dms::json
