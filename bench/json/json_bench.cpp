// Marshal/unmarshal of a mid-size record and of an untyped document of similar size.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "service/json/json.h"

namespace dms::json {
namespace {

struct Column {
  std::string Name, DataType, Format;
  bool Required = false;
  std::vector<std::string> Enum;
  static constexpr auto Fields() {
    // The second argument is the key in the JSON text and need not match the member: Enum is
    // written as enum1. Format and Enum carry kOmitEmpty, and MakeDevice() fills Format only in
    // col3 and Enum only in col5.
    return std::make_tuple(Field("Name", "name", &Column::Name), Field("DataType", "type", &Column::DataType),
                           Field("Format", "format", &Column::Format, kOmitEmpty),
                           Field("Required", "required", &Column::Required),
                           Field("Enum", "enum1", &Column::Enum, kOmitEmpty));
  }
};

// Mixes plain members with optionals, a list, a map of records, an untyped Value and a list of
// records, so one pass goes through many kinds of field.
struct Device {
  std::string Id, Name, Table, Creator;
  int64_t CreateTime = 0, ModifyTime = 0;
  std::optional<bool> Online;
  std::optional<double> Temperature;
  std::vector<std::string> Tags;
  std::map<std::string, Column> Columns;
  Value Settings;
  std::vector<Column> Extra;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Id", "id", &Device::Id), Field("Name", "name", &Device::Name), Field("Table", "table", &Device::Table),
        Field("Creator", "creator", &Device::Creator, kOmitEmpty),
        Field("CreateTime", "createTime", &Device::CreateTime), Field("ModifyTime", "modifyTime", &Device::ModifyTime),
        Field("Online", "online", &Device::Online, kOmitEmpty),
        Field("Temperature", "temperature", &Device::Temperature, kOmitEmpty), Field("Tags", "tags", &Device::Tags),
        Field("Columns", "columns", &Device::Columns), Field("Settings", "settings", &Device::Settings, kOmitEmpty),
        Field("Extra", "extra", &Device::Extra));
  }
};

// Takes no input and gives the same record on every call, so the text from DeviceText() has the
// size of what BM_MarshalRecord writes.
Device MakeDevice() {
  Device d;
  d.Id = "65f1c0a2b3d4e5f607182930";
  // Holds multi-byte UTF-8 and the characters <, & and >, so string handling meets more than plain
  // ASCII.
  d.Name = "温度传感器 <A&B> 1号";
  d.Table = "65f1c0a2b3d4e5f607182931";
  d.Creator = "admin";
  d.CreateTime = 1710000000123;
  d.ModifyTime = 1710000999456;
  d.Online = true;
  d.Temperature = 23.45;
  d.Tags = {"floor-1", "room-12", "hvac", "critical"};
  for (int i = 0; i < 8; ++i) {
    // Column 3 becomes {"col3", "number", "date", true, {}}: odd gives number, only 3 gets a
    // format, and 0, 3 and 6 are required.
    Column c{"col" + std::to_string(i), i % 2 ? "number" : "string", i == 3 ? "date" : "", i % 3 == 0, {}};
    if (i == 5) c.Enum = {"a", "b", "c"};
    // Each column is stored twice, under its name in the map and in order in the list, so the
    // record holds sixteen. The names differ, so emplace drops none.
    d.Columns.emplace(c.Name, c);
    d.Extra.push_back(c);
  }
  Value s;
  // Fixed texts: one that does not parse is a fault of the bench itself.
  if (Unmarshal(R"({"interval":5,"unit":"s","thresholds":[10.5,20,30],"alarm":{"on":true,"to":["ops","dev"]}})", s))
    std::abort();
  d.Settings = s;
  return d;
}

// The text is made on the first call and kept until the process ends, so callers may hold the
// reference.
const std::string& DeviceText() {
  static const std::string text = Marshal(MakeDevice()).value();
  return text;
}

void BM_MarshalRecord(benchmark::State& state) {
  Device d = MakeDevice();
  for (auto _ : state) {
    auto r = Marshal(d);
    benchmark::DoNotOptimize(r.value().data());
  }
  // Runs after the loop, so if this is the call that first builds the text, that work is not
  // timed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeviceText().size()));
}
BENCHMARK(BM_MarshalRecord);

void BM_UnmarshalRecord(benchmark::State& state) {
  // Fetched before the loop, so that a first call does not marshal the record inside the measured
  // time.
  const std::string& text = DeviceText();
  for (auto _ : state) {
    // A new Device each pass keeps the last pass's strings and containers from being reused;
    // creating and destroying it is timed too.
    Device d;
    Error err = Unmarshal(text, d);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(d.Id.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnmarshalRecord);

void BM_MarshalUntyped(benchmark::State& state) {
  Value v;
  // Parses the same text the typed benchmarks use, so the typed and untyped figures can be set
  // side by side.
  if (Unmarshal(DeviceText(), v)) std::abort();
  for (auto _ : state) {
    auto r = Marshal(v);
    benchmark::DoNotOptimize(r.value().data());
  }
  // Counts the source text's size, the same figure as in BM_MarshalRecord.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeviceText().size()));
}
BENCHMARK(BM_MarshalUntyped);

void BM_UnmarshalUntyped(benchmark::State& state) {
  const std::string& text = DeviceText();
  for (auto _ : state) {
    // Starts empty each pass, so the whole tree is built, and freed, inside the measured time.
    Value v;
    Error err = Unmarshal(text, v);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnmarshalUntyped);

}  // namespace
}  // namespace dms::json
