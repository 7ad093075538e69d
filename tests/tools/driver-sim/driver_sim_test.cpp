// driver-sim as a process against a small DriverService: identity metadata, recorded requests, scripted answers,
// one-shot calls and a small load run.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/tools/driver-sim/sim_server.h"

namespace dms::testing {
namespace {

using nlohmann::ordered_json;

// Encodes bytes as lowercase hex, two digits per byte: "p 1" becomes "702031". The loop variable
// is unsigned because a UTF-8 byte above 0x7f would be negative as a signed char and index before
// the table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Reads a file with one JSON value per line. A missing file gives an empty list, so callers can
// poll before the driver has created it.
std::vector<ordered_json> Lines(const std::string& path) {
  std::vector<ordered_json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // The last argument turns parse exceptions off. The driver may still be writing while the test
    // reads, so a half-written last line is left out here and picked up by a later poll.
    auto j = ordered_json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Filters the record by its "event" field and keeps file order, so front() is the earliest match.
// It reads the whole file again on each call, which is what lets WaitFor use it as a condition.
std::vector<ordered_json> Events(const std::string& path, const std::string& event) {
  std::vector<ordered_json> out;
  for (auto& j : Lines(path)) {
    if (j.value("event", "") == event) out.push_back(j);
  }
  return out;
}

// Gives each test its own server on its own port and its own directory, so nothing recorded by one
// test is seen by another. The processes are locals of the test bodies and so are destroyed before
// the server they talk to.
class DriverSimTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TestDir("driver-sim"); }

  // Puts the server's address before the given arguments and sends the output to a file called
  // after `name`. Processes that share a name within one test share that file, so a test that
  // starts several and reads their output passes distinct names.
  std::unique_ptr<Child> Start(std::vector<std::string> args, const std::string& name = "sim") {
    std::vector<std::string> argv{DRIVER_SIM_BINARY, "--addr", server_.Address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, dir_ + "/" + name + ".out");
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path reaches a driver that will open it.
    std::ofstream(Path(name)) << text;
    return Path(name);
  }
  // Waits for exactly `n` open streams: six for a plain run, fewer when --streams narrows the set.
  // Requests must wait for this, because the server refuses to send on a stream that is not
  // attached yet.
  bool WaitStreams(const std::string& svc, int n) {
    return server_.WaitUntil([&] { return server_.StreamsOf(svc) == n; });
  }
  // The answers the server got for `request`, in arrival order.
  std::vector<std::string> RepliesTo(const std::string& request) {
    // Takes the server's mutex, which is not recursive, so this must not be called from a
    // WaitUntil predicate or while the test holds Mutex().
    std::lock_guard<std::mutex> l(server_.Mutex());
    std::vector<std::string> out;
    for (const auto& r : server_.Replies()) {
      if (r.request == request) out.push_back(r.bytes);
    }
    return out;
  }

  SimServer server_;
  std::string dir_;
};

TEST_F(DriverSimTest, IdentityTravelsHexEncodedOnEveryStreamAndHeartbeatsAreAnswered) {
  // The project holds a space and the driver name holds Chinese text. Plain gRPC metadata values
  // must be printable ASCII, so the name can only arrive intact through the hex encoding.
  auto sim = Start({"run", "--project", "p 1", "--driver-id", "modbus", "--driver-name", "Modbus 驱动", "--service-id",
                    "svc-1", "--heartbeat-ms", "50", "--record", Path("rec.jsonl")});
  ASSERT_TRUE(WaitStreams("svc-1", 6));
  {
    // Server threads append to these records, and Opens() returns a reference, so the lock is held
    // for the whole block.
    std::lock_guard<std::mutex> l(server_.Mutex());
    const Identity id = server_.IdentityOf("svc-1");
    EXPECT_EQ(id.project, "p 1");
    EXPECT_EQ(id.driver_id, "modbus");
    EXPECT_EQ(id.driver_name, "Modbus 驱动");
    // Six distinct kinds show that one stream of each sort was opened, which a count of six opens
    // alone would not.
    std::set<int> kinds;
    for (const auto& o : server_.Opens()) {
      kinds.insert(o.kind);
      EXPECT_EQ(o.raw.at("projectid"), Hex("p 1"));
      EXPECT_EQ(o.raw.at("driverid"), Hex("modbus"));
      EXPECT_EQ(o.raw.at("drivername"), Hex("Modbus 驱动"));
      EXPECT_EQ(o.raw.at("serviceid"), Hex("svc-1"));
    }
    EXPECT_EQ(kinds.size(), 6u);
  }
  // The record is written by another process and does not signal the server's condition variable,
  // so this wait polls the file instead of using WaitUntil.
  ASSERT_TRUE(WaitFor([&] { return !Events(Path("rec.jsonl"), "health").empty(); }));
  const ordered_json beat = Events(Path("rec.jsonl"), "health").front();
  EXPECT_EQ(beat["status"], "SERVING");
  EXPECT_EQ(beat["errors"], ordered_json::array());
  ASSERT_TRUE(server_.WaitUntil([&] { return server_.Heartbeats().count("svc-1") == 1; }));

  // The stop comes before the "end" events are read, so that the driver has finished writing its
  // record when they are counted.
  EXPECT_EQ(sim->Stop(), 0);
  EXPECT_TRUE(server_.WaitUntil([&] { return server_.OpenStreams() == 0; }));
  // Every stream ended as the driver closed it.
  const auto ends = Events(Path("rec.jsonl"), "end");
  ASSERT_EQ(ends.size(), 6u);
  for (const auto& e : ends) EXPECT_EQ(e["code"], 0) << e.dump();
}

TEST_F(DriverSimTest, BadIdentityValuesAreSentAsAskedAndTheStreamIsRefused) {
  struct Case {
    const char* flag;
    const char* mode;
    const char* key;
    std::optional<std::string> raw;  // nullopt: the key is absent
    int code;
  };
  // Hex("svc-1") is "7376632d31". The odd case cuts it to nine digits and the nonhex case makes it
  // "z376632d31", which has an even length and fails on its first digit instead. The raw "svc-1"
  // fails as well, since five characters are an odd length. Code 14 is UNAVAILABLE for an
  // undecodable value, and 5 is NOT_FOUND for an absent required key.
  const Case cases[] = {
      {"--service-id-mode", "raw", "serviceid", "svc-1", 14},
      {"--service-id-mode", "odd", "serviceid", Hex("svc-1").substr(0, 9), 14},
      {"--service-id-mode", "nonhex", "serviceid", "z" + Hex("svc-1").substr(1), 14},
      {"--service-id-mode", "missing", "serviceid", std::nullopt, 5},
      {"--project-mode", "missing", "projectid", std::nullopt, 5},
      {"--driver-name-mode", "odd", "drivername", Hex("drv").substr(0, 5), 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.mode);
    // Each case has its own record file, so an "end" event left by an earlier case cannot satisfy
    // the wait below.
    const std::string rec = Path(std::string("bad-") + c.key + c.mode + ".jsonl");
    // The server lives through the whole loop and its list of opens keeps growing, so the case is
    // judged by the increase. With --streams run, exactly one new open is expected.
    size_t before = 0;
    {
      std::lock_guard<std::mutex> l(server_.Mutex());
      before = server_.Opens().size();
    }
    auto sim = Start(
        {"run", "--service-id", "svc-1", "--driver-name", "drv", "--streams", "run", c.flag, c.mode, "--record", rec});
    ASSERT_TRUE(WaitFor([&] { return !Events(rec, "end").empty(); }));
    EXPECT_EQ(Events(rec, "end").front()["code"], c.code);
    {
      std::lock_guard<std::mutex> l(server_.Mutex());
      ASSERT_EQ(server_.Opens().size(), before + 1);
      // A reference into the server's vector, valid only under the lock, because another open
      // could move the elements.
      const auto& raw = server_.Opens().back().raw;
      if (c.raw) {
        ASSERT_EQ(raw.count(c.key), 1u);
        EXPECT_EQ(raw.at(c.key), *c.raw);
      } else {
        EXPECT_EQ(raw.count(c.key), 0u);
      }
      // A refused stream is listed among the opens but never gets an instance entry.
      EXPECT_TRUE(server_.Services().empty());
    }
    EXPECT_EQ(sim->Stop(), 0);
  }
}

TEST_F(DriverSimTest, RecordsEveryRequestAsSentAndAnswersByDefault) {
  auto sim = Start({"run", "--service-id", "svc-2", "--record", Path("rec.jsonl")});
  ASSERT_TRUE(WaitStreams("svc-2", 6));

  // The escaped quotes, the line break between members and the Chinese text would change if the
  // driver parsed and rewrote the configuration. Comparing the recorded string exactly shows that
  // it is kept as sent.
  const std::string config = "{\"id\":\"svc-2\",\"name\":\"名字 \\\"q\\\"\",\"tables\":[],\n \"device\":{}}";
  pb::StartRequest start;
  start.set_request("r-start");
  start.set_config(config);
  pb::RunRequest run;
  run.set_request("r-run");
  run.set_tableid("t1");
  run.set_id("d1");
  run.set_serialno("s-1");
  run.set_command("{\"name\":\"open\",\"params\":{\"v\":1}}");
  // writeTag uses the same message type as run, and the copy keeps the table, id and serial
  // number. Only the recorded "stream" field and the command tell the two apart.
  pb::RunRequest tag = run;
  tag.set_request("r-tag");
  tag.set_command("{\"id\":\"tag1\",\"params\":3.5}");
  pb::BatchRunRequest batch;
  batch.set_request("r-batch");
  batch.set_tableid("t1");
  batch.add_id("a");
  batch.add_id("b");
  batch.set_serialno("s-2");
  batch.set_command("{\"name\":\"close\"}");
  pb::Debug debug;
  debug.set_request("r-debug");
  debug.set_data("not json {");
  pb::SchemaRequest schema;
  schema.set_request("r-schema");
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the send was accepted.
  ASSERT_FALSE(server_.SendStart("svc-2", start));
  ASSERT_FALSE(server_.SendRun("svc-2", run));
  ASSERT_FALSE(server_.SendWriteTag("svc-2", tag));
  ASSERT_FALSE(server_.SendBatchRun("svc-2", batch));
  ASSERT_FALSE(server_.SendDebug("svc-2", debug));
  ASSERT_FALSE(server_.SendSchema("svc-2", schema));
  // The record is read right after the sixth answer, so this test also requires the driver to have
  // recorded a request by the time its answer arrives.
  ASSERT_TRUE(server_.WaitUntil([&] { return server_.Replies().size() == 6; }));

  // Keyed by request id, because the six streams are independent and the order of their lines in
  // the record is not fixed.
  std::map<std::string, ordered_json> got;
  for (const auto& j : Events(Path("rec.jsonl"), "request")) got[j["request"]] = j;
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got["r-start"]["stream"], "start");
  EXPECT_EQ(got["r-start"]["config"], config);
  EXPECT_EQ(got["r-run"]["stream"], "run");
  EXPECT_EQ(got["r-run"]["tableId"], "t1");
  EXPECT_EQ(got["r-run"]["id"], "d1");
  EXPECT_EQ(got["r-run"]["serialNo"], "s-1");
  EXPECT_EQ(got["r-run"]["command"], run.command());
  EXPECT_EQ(got["r-tag"]["stream"], "writeTag");
  EXPECT_EQ(got["r-tag"]["command"], tag.command());
  EXPECT_EQ(got["r-batch"]["stream"], "batchRun");
  EXPECT_EQ(got["r-batch"]["ids"], ordered_json::array({"a", "b"}));
  EXPECT_EQ(got["r-batch"]["serialNo"], "s-2");
  EXPECT_EQ(got["r-debug"]["stream"], "debug");
  EXPECT_EQ(got["r-debug"]["data"], "not json {");
  EXPECT_EQ(got["r-schema"]["stream"], "schema");

  // Without a script every request gets code 200; a schema request gets a schema text.
  for (const char* id : {"r-start", "r-run", "r-tag", "r-batch", "r-debug"}) {
    // Exactly one answer per request: a duplicate fails here too. Parsing both sides keeps
    // whitespace out of the comparison.
    auto r = RepliesTo(id);
    ASSERT_EQ(r.size(), 1u) << id;
    EXPECT_EQ(ordered_json::parse(r[0]), ordered_json::parse(R"({"code":200,"error":"","result":null})")) << id;
  }
  // The result is a JSON string whose text is "{}", not an empty object.
  EXPECT_EQ(ordered_json::parse(RepliesTo("r-schema").at(0))["result"], "{}");
  EXPECT_EQ(sim->Stop(), 0);
}

TEST_F(DriverSimTest, ScriptedAnswersArriveAsScripted) {
  // The "run" entries are used one per request in order, so request q0 gets the first and q7 the
  // eighth. The debug stream has no entry of its own and falls to "default". The "%s" in the error
  // text must come back unchanged, which it would not if it were used as a format string.
  const std::string script = WriteFile("script.json", R"({
    "run": [
      {"delayMs": 2000, "result": "late"},
      {"result": {"serial": "{{serialNo}}", "table": "{{tableId}}"}},
      {"reply": "twice", "echo": "request"},
      {"reply": "unknownId"},
      {"reply": "never"},
      {"reply": "outOfOrder", "code": 500, "error": "boom %s"},
      {"raw": "not json"},
      {"echo": "serialNo"}
    ],
    "schema": {"document": {"code": "200"}},
    "default": {"code": 201, "error": "nope"}
  })");
  auto sim = Start({"run", "--service-id", "svc-3", "--script", script, "--streams", "run,schema,debug"});
  ASSERT_TRUE(WaitStreams("svc-3", 3));
  // Eight requests for eight scripted entries. Each has its own serial number, so a placeholder or
  // echo filled in from the wrong request shows up.
  for (int i = 0; i < 8; ++i) {
    pb::RunRequest r;
    r.set_request("q" + std::to_string(i));
    r.set_tableid("t9");
    r.set_serialno("serial-" + std::to_string(i));
    ASSERT_FALSE(server_.SendRun("svc-3", r));
  }
  pb::SchemaRequest schema;
  schema.set_request("s0");
  ASSERT_FALSE(server_.SendSchema("svc-3", schema));
  pb::Debug debug;
  debug.set_request("d0");
  ASSERT_FALSE(server_.SendDebug("svc-3", debug));

  // q0 is held for 2000 ms, so its arrival means that the quicker answers have had time to come
  // in, and that q4 has stayed silent for that long. The predicate loops over Replies() itself
  // because RepliesTo would lock the mutex a second time.
  ASSERT_TRUE(server_.WaitUntil([&] {
    size_t n = 0;
    for (const auto& r : server_.Replies()) n += r.request == "q0" ? 1 : 0;
    return n == 1;
  }));
  std::vector<std::string> order;
  {
    std::lock_guard<std::mutex> l(server_.Mutex());
    for (const auto& r : server_.Replies()) {
      // Only answers on the run stream are ordered. Those to s0 and d0 travel on other streams and
      // may land anywhere between them.
      if (r.kind == kRun) order.push_back(r.request);
    }
  }
  // The held answer follows the next one out; the delayed one comes after all of them; "never" stays silent.
  EXPECT_EQ(order, (std::vector<std::string>{"q1", "q2", "q2", "unknown-q3", "q6", "q5", "q7", "q0"}));
  EXPECT_EQ(ordered_json::parse(RepliesTo("q0").at(0))["result"], "late");
  EXPECT_EQ(ordered_json::parse(RepliesTo("q1").at(0))["result"],
            ordered_json::parse(R"({"serial":"serial-1","table":"t9"})"));
  EXPECT_EQ(ordered_json::parse(RepliesTo("q2").at(1))["result"], "q2");
  // An answer did arrive for q3, but under the id "unknown-q3", so none is found under its own.
  EXPECT_TRUE(RepliesTo("q3").empty());
  EXPECT_TRUE(RepliesTo("q4").empty());
  EXPECT_EQ(ordered_json::parse(RepliesTo("q5").at(0)),
            ordered_json::parse(R"({"code":500,"error":"boom %s","result":null})"));
  EXPECT_EQ(RepliesTo("q6").at(0), "not json");
  EXPECT_EQ(ordered_json::parse(RepliesTo("q7").at(0))["result"], "serial-7");
  // "document" replaces the usual code, error and result envelope as a whole, so the bytes are
  // compared directly. The code stays a string here.
  EXPECT_EQ(RepliesTo("s0").at(0), R"({"code":"200"})");
  EXPECT_EQ(ordered_json::parse(RepliesTo("d0").at(0)),
            ordered_json::parse(R"({"code":201,"error":"nope","result":null})"));
  EXPECT_EQ(sim->Stop(), 0);
}

TEST_F(DriverSimTest, BadScriptIsRefusedAtStart) {
  const std::string script = WriteFile("bad.json", R"({"run": {"reply": "sometimes"}})");
  auto sim = Start({"run", "--script", script});
  // Wait rather than Stop: the driver has to end by itself. Code 2 marks the refused script, while
  // a failed call ends with 1.
  EXPECT_EQ(sim->Wait(), 2);
  EXPECT_NE(sim->Output().find("reply"), std::string::npos);
}

TEST_F(DriverSimTest, OneShotCallsCarryProjectAndDocument) {
  struct Case {
    const char* cmd;
    const char* method;
    std::string data;
    std::string result;
  };
  // The last column mirrors SimServer, which returns an empty result for the first two calls and
  // sends the data back for UpdateTableData.
  const Case cases[] = {
      {"event", "Event", R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":{"a":1}})", ""},
      {"command-log", "CommandLog", R"({"serialNo":"s1","status":"ok","desc":"说明"})", ""},
      {"update-table-data", "UpdateTableData", R"({"table":"t1","id":"d1","data":{"v":2}})",
       R"({"table":"t1","id":"d1","data":{"v":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto sim = Start({c.cmd, "--project", "proj-1", "--data", c.data}, c.cmd);
    ASSERT_EQ(sim->Wait(), 0) << sim->Output();
    // parse throws on trailing text, so the output must be one JSON document and nothing else.
    const auto reply = ordered_json::parse(sim->Output());
    EXPECT_EQ(reply["status"], true);
    EXPECT_EQ(reply["code"], 200);
    EXPECT_EQ(reply["result"], c.result);
    // The calls run one at a time and this process has already exited, so the last recorded call
    // is its own.
    std::lock_guard<std::mutex> l(server_.Mutex());
    ASSERT_FALSE(server_.Unary().empty());
    EXPECT_EQ(server_.Unary().back().method, c.method);
    EXPECT_EQ(server_.Unary().back().project, "proj-1");
    EXPECT_EQ(server_.Unary().back().data, c.data);
  }

  // No stream was opened for "nobody", so the server answers SERVICE_UNKNOWN. The call itself
  // still succeeds, which is why the exit code is 0.
  auto health = Start({"health", "--service", "nobody"}, "health");
  ASSERT_EQ(health->Wait(), 0) << health->Output();
  EXPECT_EQ(ordered_json::parse(health->Output()),
            ordered_json::parse(
                R"({"status":"SERVICE_UNKNOWN","errors":[{"code":"Health","message":"未找到运行的驱动服务"}]})"));
}

TEST_F(DriverSimTest, OneShotCallToNoServerFailsWithItsStatus) {
  // Built by hand because Start would add the address of the running server. Nothing is expected
  // to listen on port 1, and the timeout bounds the attempt to two seconds.
  std::vector<std::string> argv{DRIVER_SIM_BINARY, "--addr", "127.0.0.1:1",  "health",
                                "--service",       "x",      "--timeout-ms", "2000"};
  Child sim(argv, Path("noserver.out"));
  EXPECT_EQ(sim.Wait(), 1);
  EXPECT_TRUE(ordered_json::parse(sim.Output()).contains("grpcCode"));
}

TEST_F(DriverSimTest, LoadModeHoldsManyInstancesAndAnswersEveryStream) {
  // Fifty instances with six streams each make 300 streams shared over 4 channels. The driver
  // numbers its instances from 1, so the names run from ld-1 to ld-50.
  constexpr int kInstances = 50;
  auto sim = Start({"load", "--instances", std::to_string(kInstances), "--channels", "4", "--service-prefix", "ld-",
                    "--report-ms", "100", "--heartbeat-ms", "200"});
  ASSERT_TRUE(server_.WaitUntil([&] { return server_.FullInstances() == kInstances; }));
  for (int i = 1; i <= kInstances; ++i) {
    const std::string svc = "ld-" + std::to_string(i);
    pb::RunRequest run;
    run.set_request("run-" + svc);
    ASSERT_FALSE(server_.SendRun(svc, run));
    pb::Debug debug;
    debug.set_request("dbg-" + svc);
    ASSERT_FALSE(server_.SendDebug(svc, debug));
  }
  // Two requests per instance, so 100 answers. The total alone could hide one request answered
  // twice and another not at all, so the loop below checks each id.
  ASSERT_TRUE(server_.WaitUntil([&] { return server_.Replies().size() == 2 * kInstances; }));
  for (int i = 1; i <= kInstances; ++i) {
    const std::string svc = "ld-" + std::to_string(i);
    for (const std::string& id : {"run-" + svc, "dbg-" + svc}) {
      auto r = RepliesTo(id);
      ASSERT_EQ(r.size(), 1u) << id;
      EXPECT_EQ(ordered_json::parse(r[0])["code"], 200);
    }
  }
  // The driver reports every 100 ms, so the line may not be there yet and the output is polled.
  ASSERT_TRUE(WaitFor([&] { return sim->Output().find("connected=50/50") != std::string::npos; }));
  // The map has one key per service, so its size counts the instances that sent a heartbeat,
  // however many each one sent.
  ASSERT_TRUE(server_.WaitUntil([&] { return server_.Heartbeats().size() == kInstances; }));
  EXPECT_EQ(sim->Stop(), 0);
  EXPECT_TRUE(server_.WaitUntil([&] { return server_.OpenStreams() == 0; }));
  // Read after the exit, so that the closing totals are in the file. They must agree with the 100
  // requests the server sent.
  EXPECT_NE(sim->Output().find("stopped requests=100 replies=100"), std::string::npos) << sim->Output();
}

}  // namespace
}  // namespace dms::testing
