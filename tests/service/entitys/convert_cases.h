// Table-driven checks of the record conversions: round trips through the stored form, conversions of loaded
// entities, and one case per error message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "service/entitys/convert.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/util/timex/timex.h"

namespace dms::entitys::testing {

// Times are read and written in the host's zone; the tables are written for UTC+8 without daylight saving.
inline const bool kZoneSet = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

// A document that the JSON codec refuses to write.
inline Object BadObject() { return Object(json::Value{{"x", std::numeric_limits<double>::quiet_NaN()}}); }
inline List<json::Value> BadList() { return List<json::Value>{json::Value(std::numeric_limits<double>::quiet_NaN())}; }
inline constexpr const char* kBadTime = "2024-13-01 00:00:00";
inline std::string BadTimeCause() { return timex::ParseLocalTime(kBadTime).err.Text(); }

// A record with some fields set.
template <class T, class F>
T With(F fill) {
  T v;
  fill(v);
  return v;
}

template <class S>
auto Convert(S& s) {
  auto r = ToEntity(s);
  if constexpr (requires { r.err; }) {
    return r;
  } else {
    return Result<decltype(r)>(std::move(r));
  }
}

struct RoundTrip {
  const char* name;
  std::string shape;   // decoded into the shape
  std::string entity;  // what ToEntity's entity writes
  std::string back;    // what FromEntity of that entity writes into a new shape
};

template <class S>
void CheckRoundTrips(const std::vector<RoundTrip>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S in;
    Error err = json::Unmarshal(c.shape, in);
    ASSERT_FALSE(err) << err.Text();
    auto e = Convert(in);
    ASSERT_FALSE(e.err) << e.err.Text();
    EXPECT_EQ(json::Marshal(e.value()).value(), c.entity);
    S out;
    err = FromEntity(out, &e.value());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(json::Marshal(out).value(), c.back);
  }
}

struct FromStored {
  const char* name;
  std::string entity;  // decoded into the entity (loaded records included)
  std::string shape;   // what FromEntity writes
};

template <class S, class E>
void CheckFromStored(const std::vector<FromStored>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E e;
    Error err = json::Unmarshal(c.entity, e);
    ASSERT_FALSE(err) << err.Text();
    S out;
    err = FromEntity(out, &e);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(json::Marshal(out).value(), c.shape);
  }
}

struct ErrorCase {
  const char* name;
  std::function<Error()> run;
  std::string want;     // the whole text, or its start when `prefix`
  bool prefix = false;  // the rest is the codec's own text
};

inline void CheckErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << err.Text();
      EXPECT_GT(err.Text().size(), c.want.size()) << "no cause";
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

// The error of ToEntity of a shape, or of FromEntity of an entity.
template <class S>
std::function<Error()> To(std::function<void(S&)> fill) {
  return [fill] {
    S s;
    fill(s);
    auto r = Convert(s);
    return r.err;
  };
}
template <class S, class E>
std::function<Error()> From(std::function<void(E&)> fill) {
  return [fill] {
    E e;
    fill(e);
    S s;
    return FromEntity(s, &e);
  };
}
template <class S, class E>
std::function<Error()> FromNull() {
  return [] {
    S s;
    return FromEntity(s, static_cast<const E*>(nullptr));
  };
}

}  // namespace dms::entitys::testing
