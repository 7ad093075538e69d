// Conversions between the driver rows and their API shapes.
#include "internal/model/entity/entity.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/model/entity/command.h"
#include "service/util/timex/timex.h"

namespace dms::entity {
namespace {

// Pins down how driver events, instances, instructions and instruction logs convert between stored
// rows and API shapes, and how command records are written as JSON. Most tests fill a schema, call
// `ToEntity`, compare the row, and often feed that row to `FromEntity` to see what survives.
// Absent, empty and malformed input are kept apart: some become null or an empty string, others an
// error. Expected errors go through `ExpectCode`, which compares code, field and status, while `J`
// builds JSON values from literals.
const errors::ResponseError* Resp(const Error& e) { return errors::AsResponse(e); }

// The ASSERTs return from this helper only, so the calling test carries on after a failure; `what`
// tells which case failed. Status 400 is expected whatever the code, even for an absent row.
void ExpectCode(const Error& err, int64_t code, const std::string& field, const char* what) {
  ASSERT_TRUE(err) << what;
  auto* r = Resp(err);
  ASSERT_NE(r, nullptr) << what;
  EXPECT_EQ(r->Code, code) << what;
  EXPECT_EQ(r->Field, field) << what;
  EXPECT_EQ(r->StatusCode, 400) << what;
}

json::Value J(const char* text) {
  json::Value v;
  // `Unmarshal` returns an error that is true on failure. A bad literal is recorded as a test
  // failure, but the value is still returned.
  EXPECT_FALSE(json::Unmarshal(text, v));
  return v;
}

TEST(DriverEventTest, DataKindsRoundTrip) {
  struct Case {
    const char* name;
    json::Value data;
    std::optional<std::string> stored;
    std::optional<std::string> kind;
  };
  // The JSON type picks the kind, not the number itself: a signed -42 is stored as "int", while an
  // unsigned 7 is not stored at all. Empty text is likewise stored as nothing, without a kind.
  const Case cases[] = {
      {"float", J("23.5"), "23.5", "float64"},
      {"small float", J("0.1"), "0.1", "float64"},
      {"text", "abc", "abc", "string"},
      {"empty text", "", std::nullopt, std::nullopt},
      {"list", J("[1,\"a\"]"), "[1,\"a\"]", "array"},
      {"map", J("{\"a\":1}"), "{\"a\":1}", "object"},
      {"bool", true, "true", "bool"},
      {"int", json::Value(int64_t{-42}), "-42", "int"},
      {"other width", json::Value(uint64_t{7}), std::nullopt, std::nullopt},
      {"absent", json::Value(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DriverEventSchema s;
    s.Data = c.data;
    auto row = s.ToEntity();
    ASSERT_FALSE(row.err) << c.name;
    EXPECT_EQ(row.value().Data, c.stored) << c.name;
    EXPECT_EQ(row.value().DataType, c.kind) << c.name;
    DriverEventSchema back;
    ASSERT_FALSE(back.FromEntity(&row.value())) << c.name;
    // What was not stored comes back as null, so an empty text does not survive the round trip: ""
    // becomes no data, then null.
    if (c.stored) {
      EXPECT_EQ(back.Data, c.data) << c.name;
      // The number's kind is checked apart from its value, so a float must not come back as an
      // integer.
      if (c.data.is_number_float()) {
        EXPECT_TRUE(back.Data.is_number_float()) << c.name;
      }
    } else {
      EXPECT_TRUE(back.Data.is_null()) << c.name;
    }
  }
}

TEST(DriverEventTest, StoredDataReadBack) {
  struct Case {
    const char* kind;
    const char* data;
    json::Value want;
    int64_t code;  // 0: no error
  };
  // Booleans are accepted as "T" or "False" but not "yes", and integers may carry a plus sign. A
  // float32 "0.1" reads back as the nearest float widened to double, about 0.10000000149, not as
  // 0.1. "{}" is valid JSON and still refused as an array. The unknown kind "date" has a code of
  // its own.
  const Case cases[] = {
      {"bool", "yes", nullptr, 130020010},
      {"bool", "T", true, 0},
      {"bool", "False", false, 0},
      {"int", "+12", int64_t{12}, 0},
      {"int", "1.5", nullptr, 130020010},
      {"float32", "0.1", static_cast<double>(0.1f), 0},
      {"float64", "23.500000", 23.5, 0},
      {"float64", "abc", nullptr, 130020010},
      {"array", "{}", nullptr, 130020010},
      {"object", "not json", nullptr, 130020010},
      {"string", "x", "x", 0},
      {"date", "2020-01-01", nullptr, 130020012},
  };
  for (const auto& c : cases) {
    DriverEvent row;
    row.DataType = c.kind;
    row.Data = c.data;
    DriverEventSchema s;
    Error err = s.FromEntity(&row);
    if (c.code != 0) {
      ExpectCode(err, c.code, "tableData", c.data);
      // An unknown kind is the one failure here whose message is checked, and it is empty.
      if (c.code == 130020012) {
        EXPECT_EQ(Resp(err)->Message, "");
      }
      // `want` is not compared in failing cases, so their nullptr is just a filler.
      continue;
    }
    ASSERT_FALSE(err) << c.kind << " " << c.data;
    EXPECT_EQ(s.Data, c.want) << c.kind << " " << c.data;
  }
  // A kind without data is no error, though an empty text could not be parsed as an int: the data
  // is simply null.
  DriverEvent only_kind;
  only_kind.DataType = "int";
  DriverEventSchema s;
  ASSERT_FALSE(s.FromEntity(&only_kind));
  EXPECT_TRUE(s.Data.is_null());
  ExpectCode(s.FromEntity(nullptr), 130020008, "", "absent row");
}

TEST(DriverEventTest, TableAndRecord) {
  DriverEventSchema s;
  s.Table = entitys::TableSchema{};
  s.Table->ID = "t1";
  // Only the record's id goes into the row, so "x" is lost and the record reads back as
  // {"id":"r1"}. The table is reduced to its id in the same way.
  s.TableData = entitys::Object(J(R"({"id":"r1","x":2})"));
  auto row = s.ToEntity();
  ASSERT_FALSE(row.err);
  EXPECT_EQ(row.value().Table, "t1");
  EXPECT_EQ(row.value().TableData, "r1");
  EXPECT_EQ(row.value().ID, "");
  DriverEventSchema back;
  ASSERT_FALSE(back.FromEntity(&row.value()));
  ASSERT_TRUE(back.Table);
  EXPECT_EQ(back.Table->ID, "t1");
  EXPECT_EQ(back.TableData.value(), J(R"({"id":"r1"})"));

  DriverEventSchema numeric;
  numeric.TableData = entitys::Object(J(R"({"id":7})"));
  ExpectCode(numeric.ToEntity().err, 130020011, "tableData", "numeric id");
  // The result is a temporary that lives until the end of this statement. The pointer from `Resp`
  // may point into it, so it is used here and not kept.
  EXPECT_EQ(Resp(numeric.ToEntity().err)->Message, "参数中id不存在或非字符串格式");

  // No record at all is allowed and gives an empty text, unlike a record whose id is not a string.
  DriverEventSchema none;
  auto r = none.ToEntity();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value().TableData, "");

  DriverEventSchema bad_time;
  bad_time.Time = "yesterday";
  ExpectCode(bad_time.ToEntity().err, 130020010, "time", "bad time");
}

TEST(DriverEventTest, RowKeysOmittedWhenEmpty) {
  DriverEvent row;
  row.Event = "e";
  auto text = json::Marshal(row);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value(), R"({"event":"e"})");
}

TEST(DriverInstanceTest, ToEntity) {
  DriverInstanceSchema s;
  s.ID = "i1";
  // An explicit false must stay apart from an unset flag: `Disable` is stored as false, while
  // `IsDriverTemplate`, never set, stays null.
  s.Disable = false;
  s.Device = entitys::Object(J(R"({"a":1})"));
  // A date without a time is accepted and means midnight, as the comparison with 0:00:00 below
  // shows.
  s.CreateTime = "2024-03-05";
  s.State = "running";
  // A user that is present but has no id is stored as an empty string, not as null.
  s.User = entitys::UserSchema{};
  auto row = s.ToEntity();
  ASSERT_FALSE(row.err);
  EXPECT_EQ(row.value().Disable, std::optional<bool>(false));
  EXPECT_EQ(row.value().IsDriverTemplate, std::nullopt);
  EXPECT_EQ(row.value().UserId, std::optional<std::string>(""));
  EXPECT_EQ(row.value().Device, std::optional<std::string>(R"({"a":1})"));
  EXPECT_EQ(row.value().Template, std::nullopt);
  // Unset fields do not all end up alike: `Template` is stored as null, but `Distributed` as an
  // empty string.
  EXPECT_EQ(row.value().Distributed, std::optional<std::string>(""));
  EXPECT_EQ(row.value().AutoReload, "");
  ASSERT_TRUE(row.value().CreateTime);
  EXPECT_EQ(*row.value().CreateTime, timex::Date(2024, 3, 5, 0, 0, 0));

  DriverInstanceSchema bad;
  bad.CreateTime = "soon";
  ExpectCode(bad.ToEntity().err, 130030018, "createTime", "bad createTime");
}

TEST(DriverInstanceTest, FromEntity) {
  DriverInstance row;
  row.ID = "i1";
  row.UserId = "u1";
  // The stored text "null" is valid JSON and reads as an absent template, whereas "not json" below
  // is an error.
  row.Template = "null";
  row.AutoReload = R"({"disable":false,"cronExpression":"* * * * *"})";
  row.IsDriverTemplate = true;
  DriverInstanceSchema s;
  ASSERT_FALSE(s.FromEntity(row));
  ASSERT_TRUE(s.User);
  EXPECT_EQ(s.User->ID, "u1");
  EXPECT_FALSE(s.Template.present());
  EXPECT_EQ(s.AutoReload.at("cronExpression"), "* * * * *");
  EXPECT_EQ(s.IsDriverTemplate, std::optional<bool>(true));
  auto text = json::Marshal(s);
  ASSERT_FALSE(text.err);
  EXPECT_NE(text.value().find(R"("isDriverTemplate":true)"), std::string::npos) << text.value();

  // Member pointers let one loop spoil a different column each time, on a fresh row, so the
  // reported field can come from that column alone.
  const struct {
    const char* field;
    std::optional<std::string> DriverInstance::*member;
  } bad[] = {{"device", &DriverInstance::Device}, {"template", &DriverInstance::Template}};
  for (const auto& b : bad) {
    DriverInstance r;
    r.*(b.member) = "not json";
    DriverInstanceSchema out;
    ExpectCode(out.FromEntity(r), 130030018, b.field, b.field);
  }
  DriverInstance r;
  r.AutoReload = "[";
  DriverInstanceSchema out;
  ExpectCode(out.FromEntity(r), 130030018, "autoReload", "autoReload");
}

TEST(DriverInstructTest, TableDataAndTable) {
  DriverInstructSchema empty_list;
  // An empty list and no list are different: this one is stored as "[]", the unset one below as
  // null.
  empty_list.TableData = entitys::List<entitys::Object>::Empty();
  auto row = empty_list.ToEntity();
  ASSERT_FALSE(row.err);
  EXPECT_EQ(row.value().TableData, std::optional<std::string>("[]"));

  DriverInstructSchema none;
  row = none.ToEntity();
  ASSERT_FALSE(row.err);
  EXPECT_EQ(row.value().TableData, std::nullopt);
  DriverInstructSchema back;
  ASSERT_FALSE(back.FromEntity(&row.value()));
  EXPECT_FALSE(back.TableData.present());
  auto text = json::Marshal(back);
  ASSERT_FALSE(text.err);
  // `table` is written even when absent, as null, while the other unset keys are left out.
  EXPECT_EQ(text.value(), R"({"table":null})");

  DriverInstructSchema ids;
  ids.TableData = {entitys::Object(J(R"({"id":"a"})")), entitys::Object(J(R"({"id":"b","n":1})"))};
  // The command and the data-point write are kept as their records: every key, in the records' order.
  ASSERT_FALSE(json::Unmarshal(R"({"retry":1,"name":"open","table":"t1"})", ids.Command));
  ASSERT_FALSE(json::Unmarshal(R"({"params":1,"id":"p"})", ids.Tag));
  const std::string command =
      R"({"table":"t1","tableData":"","name":"open","retry":1,"params":null,"paramsScript":"","signatures":[],)"
      R"("authorizers":[]})";
  const std::string tag = R"({"table":"","tableData":"","id":"p","params":1})";
  row = ids.ToEntity();
  ASSERT_FALSE(row.err);
  EXPECT_EQ(row.value().TableData, std::optional<std::string>(R"(["a","b"])"));
  EXPECT_EQ(row.value().Command, command);
  EXPECT_EQ(row.value().Tag, tag);
  DriverInstructSchema back2;
  ASSERT_FALSE(back2.FromEntity(&row.value()));
  ASSERT_EQ(back2.TableData.size(), 2u);
  // The list is stored as ids only, ["a","b"], so the second record's "n" is gone on reading back.
  EXPECT_EQ(back2.TableData[1].value(), J(R"({"id":"b"})"));
  EXPECT_EQ(json::Marshal(back2.Command).value(), command);
  EXPECT_EQ(json::Marshal(back2.Tag).value(), tag);

  // A record without an id and one whose id is a number are refused with the same code.
  const char* bad_maps[] = {R"([{"x":"a"}])", R"([{"id":3}])"};
  for (const char* m : bad_maps) {
    DriverInstructSchema s;
    // The parsed value is a temporary, but the range loop keeps it alive until its last pass.
    for (const auto& e : J(m)) s.TableData.push_back(entitys::Object(e));
    ExpectCode(s.ToEntity().err, 130040011, "tableData", m);
  }
}

TEST(DriverInstructTest, Failures) {
  DriverInstructSchema s;
  ExpectCode(s.FromEntity(nullptr), 130040012, "", "absent row");
  s.Time = "bad";
  ExpectCode(s.ToEntity().err, 130040010, "time", "time");
  // Broken JSON such as "{" and well-formed JSON with a wrong type, such as a retry count given as
  // text, must give the same code and name the column's field.
  const struct {
    const char* field;
    std::optional<std::string> DriverInstruct::*member;
    const char* stored;
  } bad[] = {
      {"command", &DriverInstruct::Command, "{"},
      {"command", &DriverInstruct::Command, R"({"retry":"3"})"},
      {"tag", &DriverInstruct::Tag, "{"},
      {"tag", &DriverInstruct::Tag, R"({"id":5})"},
      {"tableData", &DriverInstruct::TableData, "{"},
  };
  for (const auto& b : bad) {
    DriverInstruct row;
    row.*(b.member) = b.stored;
    DriverInstructSchema out;
    ExpectCode(out.FromEntity(&row), 130040010, b.field, b.stored);
  }
}

TEST(DriverInstructLogTest, Conversions) {
  DriverInstructLogSchema s;
  s.SerialNo = "n1";
  // An unreadable time is dropped to null here, without an error; `DriverInstructSchema` refuses
  // one with 130040010.
  s.Time = "not a time";
  DriverInstructLog row = s.ToEntity();
  EXPECT_EQ(row.Time, std::nullopt);
  EXPECT_EQ(row.SerialNo, "n1");

  // Cast to the row's own clock resolution, as chrono does not convert to a coarser one
  // implicitly.
  row.Time = std::chrono::time_point_cast<TimePoint::duration>(timex::Date(2024, 1, 2, 3, 4, 5));
  DriverInstructLogSchema back;
  back.FromEntity(&row);
  EXPECT_EQ(back.Time, timex::FormatRFC3339(*row.Time));
  auto text = json::Marshal(back);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value().find("desc"), std::string::npos);

  DriverInstructLogSchema kept;
  kept.ID = "x";
  // A null row changes nothing, so the id set before must survive; the event and instruction
  // schemas report an error for it.
  kept.FromEntity(nullptr);
  EXPECT_EQ(kept.ID, "x");
}

TEST(CommandRecordsTest, EveryKeyIsWrittenAndReadBack) {
  entity::Command empty;
  auto text = json::Marshal(empty);
  ASSERT_FALSE(text.err);
  // Defaults are written out rather than omitted: unset params as null, the two lists as [], the
  // retry count as 0.
  EXPECT_EQ(text.value(),
            R"({"table":"","tableData":"","name":"","retry":0,"params":null,"paramsScript":"","signatures":[],)"
            R"("authorizers":[]})");
  entity::BatchRunConfig batch;
  ASSERT_FALSE(
      json::Unmarshal(R"({"tableId":"t1","tableDataIds":["a","b"],"type":"sync","command":{"name":"open","retry":2,)"
                      R"("params":{"p":1},"signatures":[{"username":"u","authorizer":["x"],"causeDescription":"c"}]}})",
                      batch));
  EXPECT_EQ(batch.TableDataIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batch.Command.Retry, 2);
  EXPECT_EQ(batch.Command.Params["p"], 1);
  EXPECT_EQ(batch.Command.Signatures.at(0).Authorizer.at(0), "x");
  entity::WriteTag tag;
  ASSERT_FALSE(json::Unmarshal(R"({"table":"t","tableData":"r","id":"d","params":[1,2]})", tag));
  // Params take more than one JSON shape: an object in the batch command above, an array here.
  EXPECT_TRUE(tag.Params.is_array());
  EXPECT_TRUE(json::Unmarshal(R"({"retry":"3"})", empty)) << "a text is no retry count";
}

TEST(CommandRecordsTest, ADriversCommandLogKeepsItsKeys) {
  // Listed in the order the record writes its keys, so the text can be compared whole. The time is
  // beyond 2147483647 and needs 64 bits.
  const std::string text = R"({"serialNo":"s1","status":"ok","time":1700000000999,"desc":"done"})";
  entity::Log log;
  ASSERT_FALSE(json::Unmarshal(text, log));
  EXPECT_EQ(log.SerialNo, "s1");
  EXPECT_EQ(log.Status, "ok");
  EXPECT_EQ(log.UnixTime, 1700000000999);
  EXPECT_EQ(log.Desc, "done");
  auto back = json::Marshal(log);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value(), text);
  entity::Log none;
  ASSERT_FALSE(json::Unmarshal(R"({"serialNo":"s2"})", none));
  EXPECT_FALSE(none.UnixTime) << "no time is told apart from 0";
}

}  // namespace
}  // namespace dms::entity
