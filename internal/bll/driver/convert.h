// Conversion of a numeric command parameter by its definition's number form: clamp, scale, round and factor, in
// exact decimal arithmetic.
#pragma once

#include <map>
#include <string>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::bll {

// The value to send for `raw` under `form` (the first element of the definition's `form` list). A null `raw` is
// ErrValNil; codes::kParamFormCopy, codes::kValueNotNumber and codes::kFixedNotInteger tell the caller to keep the raw
// value.
[[nodiscard]] Result<double> convertValue(const json::Value& form, const json::Value& raw);

// Reads bound `name` of `tagValue` into `bounds` when it is a number or a text holding a finite number.
void convertKeyValue(std::map<std::string, double>& bounds, const std::string& name, const json::Value& tagValue);

}  // namespace dms::bll
