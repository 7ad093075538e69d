/*
 * Converts between protobuf messages and JSON through descriptors and reflection, so that no
 * message type has to be known here. MessageToJson and scalar call each other to walk nested
 * messages. FillMessage goes the other way, but only for single fields of a few kinds, and leaves
 * everything else in the message as it was. Field names are the proto names in both directions.
 */
#include "tools/fake-platform/protojson.h"

#include <google/protobuf/descriptor.h>

namespace dms::fakeplatform {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// Reads one value: `index` picks the element of a repeated field and is ignored for a single one.
// The reflection getters abort on a field of the wrong kind, hence the strict split by cpp_type
// and is_repeated.
json::Value scalar(const pb::Message& m, const FD* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FD::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FD::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FD::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FD::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FD::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FD::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FD::CPPTYPE_ENUM: {
      const pb::EnumValueDescriptor* e = rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f);
      return e->name();
    }
    case FD::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case FD::CPPTYPE_MESSAGE:
      return MessageToJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// The JSON text of a value for a text field: texts as they are, anything else as JSON.
std::string textOf(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw. A number 5 gives the text "5".
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

json::Value MessageToJson(const pb::Message& m) {
  json::Value out = json::Value::object();
  const pb::Reflection* r = m.GetReflection();
  std::vector<const FD*> fields;
  // Lists only the fields that are set, so a proto3 field without presence that holds 0 or an
  // empty text does not appear in the JSON.
  r->ListFields(m, &fields);
  for (const FD* f : fields) {
    // Has to come before the is_repeated test, since a map field is also a repeated field of entry
    // messages and would come out as an array of them.
    if (f->is_map()) {
      json::Value obj = json::Value::object();
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
        json::Value k = scalar(entry, kf, 0);
        // JSON keys must be texts, so a map key 7 becomes "7" and true becomes "true".
        obj[k.is_string() ? k.get<std::string>() : k.dump()] = scalar(entry, vf, 0);
      }
      out[f->name()] = std::move(obj);
    } else if (f->is_repeated()) {
      json::Value arr = json::Value::array();
      for (int i = 0; i < r->FieldSize(m, f); ++i) arr.push_back(scalar(m, f, i));
      out[f->name()] = std::move(arr);
    } else {
      out[f->name()] = scalar(m, f, 0);
    }
  }
  return out;
}

// Writes straight into `m` and stops at the first error, so after a failure `m` may be partly
// filled and should not be sent.
Error FillMessage(const json::Value& answer, const json::Value& strict, pb::Message& m) {
  if (!answer.is_object()) return errors::New("answer is no JSON object");
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (const auto& [key, v] : answer.items()) {
    const FD* f = d->FindFieldByName(key);
    // Null leaves the field unset. Repeated fields are skipped even when `strict` names them.
    if (f == nullptr || f->is_repeated() || v.is_null()) continue;
    // A default that does not fit the reply type is left out; a scripted value that does not fit is an error.
    const auto bad = [&]() -> Error {
      if (!strict.is_object() || !strict.contains(key)) return nullptr;
      return errors::New("answer field " + key + " does not fit " + f->type_name());
    };
    switch (f->cpp_type()) {
      case FD::CPPTYPE_BOOL:
        if (!v.is_boolean()) {
          if (Error err = bad()) return err;
          break;
        }
        r->SetBool(&m, f, v.get<bool>());
        break;
      case FD::CPPTYPE_INT32:
        if (!v.is_number()) {
          if (Error err = bad()) return err;
          break;
        }
        // Going through double drops a fraction: 3.7 is stored as 3.
        r->SetInt32(&m, f, static_cast<int32_t>(v.get<double>()));
        break;
      case FD::CPPTYPE_INT64:
        if (!v.is_number()) {
          if (Error err = bad()) return err;
          break;
        }
        // Integers are read directly because a double is exact only up to 2^53: 9007199254740993
        // would become 9007199254740992.
        r->SetInt64(&m, f, v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>()));
        break;
      case FD::CPPTYPE_STRING:
        r->SetString(&m, f, textOf(v));
        break;
      case FD::CPPTYPE_ENUM: {
        // Takes the name or the number of an enum value. A name or number the enum does not
        // define, or any other JSON kind, gives null and counts as a misfit.
        const pb::EnumValueDescriptor* e =
            v.is_string() ? f->enum_type()->FindValueByName(v.get<std::string>())
                          : (v.is_number() ? f->enum_type()->FindValueByNumber(v.get<int>()) : nullptr);
        if (e == nullptr) {
          if (Error err = bad()) return err;
          break;
        }
        r->SetEnum(&m, f, e);
        break;
      }
      default:
        // Replies of the protocol carry no other kinds of fields a script would set.
        break;
    }
  }
  return nullptr;
}

// The kind is checked first because GetString on another kind of field, or on a repeated one,
// aborts the process. Bytes fields share the cpp_type of texts and pass.
std::string StringField(const pb::Message& m, const std::string& name) {
  const FD* f = m.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr || f->cpp_type() != FD::CPPTYPE_STRING || f->is_repeated()) return {};
  return m.GetReflection()->GetString(m, f);
}

}  // namespace dms::fakeplatform
