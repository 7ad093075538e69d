// Messages of the protocol files as JSON for the journal, and replies filled from JSON answers.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "service/json/json.h"

namespace dms::fakeplatform {

// Every set field under its proto name; bytes fields are written as their text, enums by name.
json::Value MessageToJson(const google::protobuf::Message& m);

// Sets the fields of `m` named by the keys of `answer` (an object) that `m` has; other keys are ignored. Numbers,
// booleans and texts go to fields of the matching kind; a text or bytes field given a non-text value gets its JSON
// text. A value that does not fit its field fails when `strict` (the script step) has the key, else it is left out.
Error FillMessage(const json::Value& answer, const json::Value& strict, google::protobuf::Message& m);

// The first value of a text or bytes field, empty when the message has no such field.
std::string StringField(const google::protobuf::Message& m, const std::string& name);

}  // namespace dms::fakeplatform
