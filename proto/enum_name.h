// Names of protocol enum values. The generated *_Name functions give an empty text for a number the enum does not
// list; these give its decimal digits instead, so an open enum holding 9 prints as "9".
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace dms::proto {

// The name of `number` in enum descriptor `d`, or the number in decimal when `d` has no such value.
inline std::string EnumName(const google::protobuf::EnumDescriptor* d, int number) {
  if (d != nullptr) {
    if (const google::protobuf::EnumValueDescriptor* v = d->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

// EnumName(::driver::Error::Health) == "Health"; EnumName(static_cast<::driver::Error_ErrorCode>(9)) == "9".
template <class E>
requires google::protobuf::is_proto_enum<E>::value std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace dms::proto
