// The template scanner: finds the expressions of a template with the registered visitors and evaluates it.
//
// At each point the earliest start marker wins, and of markers at the same offset the first visitor in registry
// order (so "{{#$time" and "{{#$systemVariable." before "{{"). A variable ends at the first "}}" after its start
// marker. A script ends at the first "#}" that is not inside one of its nested expressions; nested expressions of
// every kind (scripts included) are built first and handed to the script as its children.
#pragma once

#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/expr/expr.h"
#include "service/json/json.h"

namespace dms::flow::expr {

// The top-level expressions of the template, in template order. Fails with the visitors' syntax errors.
[[nodiscard]] Result<std::vector<ExprPtr>> Parse(std::string_view tmpl);

// A template that is exactly one expression gives that expression's value. Any other template gives a text: the
// literal text with each expression replaced by its value's text form (a text as it is, nothing as "", any other
// value as JSON). `ctx` carries the evaluation context record (WithContext).
[[nodiscard]] Result<json::Value> Render(const dms::Context& ctx, std::string_view tmpl);

}  // namespace dms::flow::expr
