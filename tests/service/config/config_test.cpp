/*
 * Loads settings from files, a directory, environment variables and etcd into typed records and
 * checks the values and the error texts. A load builds a tree of keys and values, resolves the
 * ENC(...) texts in it and decodes it into fields; the tests drive whole loads through ScanFile,
 * Scan and Load, and single steps through ResolveEncrypted, MergeFold and Decode. Where a key is
 * set in several places, etcd gives way to the file and the file to the environment. Error cases
 * also check that a secret does not show up in the text. The etcd tests depend on a server and
 * clear their own key prefix before and after.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/json/json.h"
#include "tests/service/etcd/private_etcd.h"
#include "tests/support/scoped_env.h"
#include "tests/support/servers.h"

namespace dms::config {
namespace {

namespace fs = std::filesystem;

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X characters in place, so the template has to be a
    // writable array; a pointer to the literal would be undefined behaviour.
    char tmpl[] = "/tmp/dms-config-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, a failed removal is reported in ec instead of thrown; an exception
    // leaving a destructor would end the whole test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so it is closed and flushed at the end of this statement and the
    // file is complete before the path is returned. Writing the same name again replaces the old
    // content.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using ::dms::testing::ScopedEnv;

// A section beside App, so the tests cover a record that is wider than Config alone. A Timeout of
// 0 counts as not set, both when no source names it and when one gives 0 explicitly.
struct ServiceSection {
  int64_t Timeout = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Timeout", "Timeout", &ServiceSection::Timeout));
  }
};

// The key names in Fields are the first step of each path: the variable App.ServerName goes to the
// member App, and Service.Timeout to the member Service. The tests that need a path beginning with
// App load this record and not a bare Config.
struct TopConfig {
  Config App;
  ServiceSection Service;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("App", "App", &TopConfig::App),
                           json::Field("Service", "Service", &TopConfig::Service));
  }
};

// Handed to Load as the step that fills gaps. It must leave a value from any source alone, which
// is why it tests for 0 first; with 0 stored in etcd the result is 60.
void setTimeoutDefault(TopConfig& c) {
  if (c.Service.Timeout == 0) c.Service.Timeout = 60;
}

// This text and the two below carry the same settings and have to be changed together, because one
// test compares the records they produce as a whole.
const char* kJson = R"({"App": {
  "ServerName": "driver", "Swagger": true,
  "Etcd": {"Endpoints": ["10.0.0.1:2379", "10.0.0.2:2379"], "DialTimeout": 3},
  "Log": {"Level": 5},
  "Server": {"Metadata": {"zone": "a"}, "GRPC": {"Port": 9090, "Limit": 4}},
  "Endpoints": [{"Host": "h1", "Metadata": {"k": "v"}}, {"Host": "h2"}],
  "CORS": {"Enable": true, "AllowOrigins": ["*"]}
}})";

const char* kYaml = R"(App:
  ServerName: driver
  Swagger: true
  Etcd:
    Endpoints: [10.0.0.1:2379, 10.0.0.2:2379]
    DialTimeout: 3
  Log:
    Level: 5
  Server:
    Metadata: {zone: a}
    GRPC: {Port: 9090, Limit: 4}
  Endpoints:
    - Host: h1
      Metadata: {k: v}
    - Host: h2
  CORS:
    Enable: true
    AllowOrigins: ["*"]
)";

// XML has neither lists nor numbers, so this text leans on the conversions most: two Endpoints
// elements in a row become a list, the single AllowOrigins becomes a list of one, and the text
// 9090 becomes the integer port. The root element is not part of the key path.
const char* kXml = R"(<?xml version="1.0"?>
<config><App>
  <ServerName>driver</ServerName><Swagger>true</Swagger>
  <Etcd><Endpoints>10.0.0.1:2379</Endpoints><Endpoints>10.0.0.2:2379</Endpoints><DialTimeout>3</DialTimeout></Etcd>
  <Log><Level>5</Level></Log>
  <Server><Metadata><zone>a</zone></Metadata><GRPC><Port>9090</Port><Limit>4</Limit></GRPC></Server>
  <Endpoints><Host>h1</Host><Metadata><k>v</k></Metadata></Endpoints>
  <Endpoints><Host>h2</Host></Endpoints>
  <CORS><Enable>true</Enable><AllowOrigins>*</AllowOrigins></CORS>
</App></config>)";

TEST(ConfigFileTest, FormatsWithTheSameContentGiveTheSameRecord) {
  TempDir dir;
  std::string want;
  for (auto [name, content] : {std::pair{"c.json", kJson}, std::pair{"c.yaml", kYaml}, std::pair{"c.xml", kXml}}) {
    Loader loader;
    TopConfig top;
    Error err = loader.ScanFile(dir.Write(name, content), top);
    ASSERT_FALSE(err) << name << ": " << err.Text();
    const Config& c = top.App;
    EXPECT_EQ(c.ServerName, "driver") << name;
    EXPECT_EQ(c.Etcd.Endpoints, (std::vector<std::string>{"10.0.0.1:2379", "10.0.0.2:2379"})) << name;
    EXPECT_EQ(c.Server.GRPC.Port, 9090) << name;
    // This has to be an ASSERT, since the next line reads element 0 and would run past the end of
    // an empty list.
    ASSERT_EQ(c.Endpoints.size(), 2u) << name;
    EXPECT_EQ(c.Endpoints[0].Metadata.at("k"), "v") << name;
    // Comparing the marshalled records also covers the fields that have no check of their own
    // above, such as Log, CORS and DialTimeout.
    auto text = json::Marshal(c);
    ASSERT_FALSE(text.err) << text.err.Text();
    // The first pass, over the JSON file, only stores its text; the YAML and XML passes are then
    // measured against it.
    if (want.empty()) {
      want = text.value();
    } else {
      EXPECT_EQ(text.value(), want) << name;
    }
  }
}

TEST(ConfigFileTest, LoadFailures) {
  TempDir dir;
  // An empty name means that no file is written. want_prefix covers just the start of the text,
  // since the rest can hold the temporary path or the parser's own wording, and never is a piece
  // that must not occur, with empty for no such check. The format comes from the extension alone:
  // app.yml is refused although its content is good YAML.
  struct Case {
    std::string name, content, want_prefix, never;
  } cases[] = {
      {"", "", "config local load err, stat ", ""},  // missing file
      {"app.yml", "App: {}", "config local load err, unsupported key: app.yml format: yml", ""},
      {"app.toml", "", "config local load err, unsupported key: app.toml format: toml", ""},
      {"bad.json", "{\"App\": {\"Redis\": {\"Password\": hunter2}}}",
       "config local load err, bad.json: json: ", "hunter2"},
      {"bad.yaml", "App: [unclosed", "config local load err, bad.yaml: yaml: ", ""},
      {"bad.xml", "<config><App>", "config local load err, bad.xml: xml: ", ""},
      {"list.json", "[1, 2]", "config local load err, list.json: json: the document is not a map", ""},
  };
  for (const auto& c : cases) {
    // The directory is otherwise untouched at this first case, so missing.yaml cannot exist.
    std::string path = c.name.empty() ? dir.path() + "/missing.yaml" : dir.Write(c.name, c.content);
    Loader loader;
    Config cfg;
    Error err = loader.ScanFile(path, cfg);
    ASSERT_TRUE(err) << c.name;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(err.Text().rfind(c.want_prefix, 0), 0u) << err.Text();
    if (!c.never.empty()) {
      // The bare word hunter2 is what breaks the JSON, so a parser message that quotes the
      // offending token would give the password away.
      EXPECT_EQ(err.Text().find(c.never), std::string::npos) << err.Text();
    }
  }
}

// The two files overlap in ServerName only: b.yaml comes later and wins there, while RunMode from
// a.json stays, because files are merged key by key and not swapped as a whole. The formats may
// differ within one directory.
TEST(ConfigFileTest, DirectoryItemsMergeInNameOrder) {
  TempDir dir;
  dir.Write("a.json", R"({"App": {"ServerName": "a", "RunMode": "test"}})");
  dir.Write("b.yaml", "App:\n  ServerName: b\n");
  dir.Write(".hidden.json", R"({"App": {"RunMode": "hidden"}})");
  // A directory whose name ends like a settings file; the load has to succeed with it in place.
  fs::create_directory(dir.path() + "/sub.json");
  Loader loader;
  TopConfig top;
  ASSERT_FALSE(loader.ScanFile(dir.path(), top));
  const Config& c = top.App;
  EXPECT_EQ(c.ServerName, "b");
  EXPECT_EQ(c.RunMode, "test");
}

// The dots in a variable's name are the path through the sections. Its value is text and is
// converted to the type of the field: "9000" replaces the file's port 1 as an integer, and the
// list is split at the comma with the blank after it dropped.
TEST(ConfigFileTest, EnvironmentOverridesTheFile) {
  TempDir dir;
  std::string path = dir.Write("c.yaml", "App:\n  ServerName: file\n  Server:\n    GRPC:\n      Port: 1\n");
  ScopedEnv name("App.ServerName", "env");
  ScopedEnv port("App.Server.GRPC.Port", "9000");
  ScopedEnv origins("App.CORS.AllowOrigins", "a.example, b.example");
  ScopedEnv level("APP.LOG.LEVEL", "4");  // another spelling still reaches the field
  Loader loader;
  TopConfig top;
  ASSERT_FALSE(loader.ScanFile(path, top));
  const Config& c = top.App;
  EXPECT_EQ(c.ServerName, "env");
  EXPECT_EQ(c.Server.GRPC.Port, 9000);
  EXPECT_EQ(c.CORS.AllowOrigins, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(c.Log.Level, 4);
}

TEST(ConfigFileTest, InvalidEncValueFailsNamingTheKeyOnly) {
  TempDir dir;
  std::string path = dir.Write("c.yaml", "App:\n  Redis:\n    Password: ENC(hunter2!)\n");
  Loader loader;
  TopConfig c;
  Error err = loader.ScanFile(path, c);
  ASSERT_TRUE(err);
  // The mark ! is outside the Base64 alphabet, so the value is refused. Comparing the full text,
  // not a part of it, proves that the message holds the key and nothing of the value.
  EXPECT_EQ(err.Text(), "config local load err, invalid ENC value of key 'App.Redis.Password': not standard Base64");
  // The failed load leaves the field as it was; neither the raw ENC text nor a partly decoded one
  // gets in.
  EXPECT_TRUE(c.App.Redis.Password.empty());
}

TEST(ConfigFileTest, InvalidEncValueRefusedOnlyWhereASettingReadsIt) {
  TempDir dir;
  // App.Unknown is no field of Config and its blank makes it invalid Base64, so each load in this
  // test also shows that such a value in the file is passed over.
  std::string path = dir.Write("c.yaml", "App:\n  ServerName: driver\n  Unknown: ENC(x y)\n");
  {
    // Variables and keys that no setting reads do not stop the start.
    ScopedEnv unrelated("DMS_TEST_UNRELATED", "ENC(x y)");
    ScopedEnv unknown("App.NoSuchSetting", "ENC(*)");
    // A real setting is still decoded while its invalid neighbours are ignored: c2VjcmV0 gives
    // secret.
    ScopedEnv secret("App.Redis.Password", "ENC(c2VjcmV0)");
    Loader loader;
    TopConfig c;
    Error err = loader.ScanFile(path, c);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(c.App.ServerName, "driver");
    EXPECT_EQ(c.App.Redis.Password, "secret");
  }
  // key is the path the error must name. It follows the spelling of the variable, not that of the
  // field, so the upper-case variable is reported in upper case.
  struct Case {
    const char* name;
    const char* value;
    const char* key;
  } cases[] = {
      {"App.Redis.Password", "ENC(x y)", "App.Redis.Password"},
      {"APP.SERVER.GRPC.HOST", "ENC(a)", "APP.SERVER.GRPC.HOST"},           // another spelling still names the setting
      {"App.Server.Metadata.zone", "ENC(**)", "App.Server.Metadata.zone"},  // entries of a map field
      {"App.JWTAuth.SigningKey", "ENC(k!)", "App.JWTAuth.SigningKey"},      // inside an untyped section
      {"Service.Timeout", "ENC(6=0=)", "Service.Timeout"},
  };
  for (const auto& c : cases) {
    // The variable lives for one pass of the loop. If it outlasted its case, a later load could
    // stop at the earlier value and name the wrong key.
    ScopedEnv env(c.name, c.value);
    Loader loader;
    TopConfig top;
    Error err = loader.ScanFile(path, top);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(),
              std::string("config local load err, invalid ENC value of key '") + c.key + "': not standard Base64");
  }
}

// Without a shape every text in the tree is held to strict Base64, wherever it sits. Only a text
// that starts with ENC( and ends with ) is touched; others pass unchanged. The result is not
// looked at again: RU5DKFlXSmop gives the text ENC(YWJj), which stays as it is. YWJ fails because
// its length is no multiple of four, and YQ==YWJj because padding may stand only at the end.
TEST(EncTest, Table) {
  struct Case {
    const char* name;
    json::Value in;
    json::Value want;  // null: an error is expected
  } cases[] = {
      {"valid", {{"K", "ENC(YWJj)"}}, {{"K", "abc"}}},
      {"empty", {{"K", "ENC()"}}, {{"K", ""}}},
      {"no closing mark", {{"K", "ENC(YWJj"}}, {{"K", "ENC(YWJj"}}},
      {"mark not at start", {{"K", "xENC(YWJj)"}}, {{"K", "xENC(YWJj)"}}},
      {"nested maps and lists", {{"A", {{"B", {"ENC(YWJj)", 1}}}}}, {{"A", {{"B", {"abc", 1}}}}}},
      {"decoded once", {{"K", "ENC(RU5DKFlXSmop)"}}, {{"K", "ENC(YWJj)"}}},
      {"not a text", {{"N", 5}, {"B", true}}, {{"N", 5}, {"B", true}}},
      {"invalid character", {{"A", {{"Password", "ENC(s3cr*t)"}}}}, nullptr},
      {"missing padding", {{"K", "ENC(YWJ)"}}, nullptr},
      {"padding inside", {{"K", "ENC(YQ==YWJj)"}}, nullptr},
  };
  for (auto& c : cases) {
    // ResolveEncrypted changes the tree it is given, so it works on a copy and the case keeps its
    // input.
    json::Value tree = c.in;
    Error err = ResolveEncrypted(tree);
    if (c.want.is_null()) {
      ASSERT_TRUE(err) << c.name;
      // s3cr begins the secret in the invalid character case; the part before the bad mark must
      // not be quoted either.
      EXPECT_EQ(err.Text().find("s3cr"), std::string::npos) << err.Text();
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(tree, c.want) << c.name;
    }
  }
}

// With a shape, strictness depends on the key. A path that leads to a setting, matched without
// regard to case, still fails on bad Base64, also inside a list of records. Any other key keeps
// what its leading whole groups of four characters give: in YWJjZA*x the group YWJj gives abc and
// ZA*x ends the decoding, and in YWJjZA the short group ZA is dropped. With no valid group the
// text becomes empty.
TEST(EncTest, KeysNoSettingNamesDecodeUpToTheFirstInvalidGroup) {
  // The shape is derived from the record type, so it knows exactly the keys that a decode into
  // TopConfig would read.
  const json::Value shape = SettingShape<TopConfig>();
  struct Case {
    const char* name;
    json::Value in;
    json::Value want;  // null: an error is expected
  } cases[] = {
      {"unknown top-level key", {{"PATH", "ENC(YWJjZA*x)"}}, {{"PATH", "abc"}}},
      {"nothing valid", {{"FOO", "ENC(x y)"}}, {{"FOO", ""}}},
      {"incomplete last group", {{"FOO", "ENC(YWJjZA)"}}, {{"FOO", "abc"}}},
      {"unknown key in a section", {{"App", {{"Nope", "ENC(YWJj!)"}}}}, {{"App", {{"Nope", "abc"}}}}},
      {"setting", {{"app", {{"redis", {{"password", "ENC(YWJj!)"}}}}}}, nullptr},
      {"list of records", {{"App", {{"Endpoints", {{{"Host", "ENC(!)"}}}}}}}, nullptr},
      {"valid setting", {{"App", {{"ServerName", "ENC(YWJj)"}}}}, {{"App", {{"ServerName", "abc"}}}}},
  };
  for (auto& c : cases) {
    json::Value tree = c.in;
    Error err = ResolveEncrypted(tree, shape);
    if (c.want.is_null()) {
      EXPECT_TRUE(err) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(tree, c.want) << c.name;
    }
  }
}

struct Inner {
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(json::Field("Name", "Name", &Inner::Name)); }
};

struct Sample {
  std::string S;
  bool B = false;
  int64_t I = 7;
  uint32_t U = 0;
  double D = 0;
  std::vector<std::string> L;
  std::map<std::string, std::string> M{{"old", "1"}};
  std::optional<int64_t> O;
  Inner N;
  std::vector<Inner> NL;
  std::string Password;
  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("S", "S", &Sample::S), json::Field("B", "B", &Sample::B), json::Field("I", "I", &Sample::I),
        json::Field("U", "U", &Sample::U), json::Field("D", "D", &Sample::D), json::Field("L", "L", &Sample::L),
        json::Field("M", "M", &Sample::M), json::Field("O", "O", &Sample::O), json::Field("N", "N", &Sample::N),
        json::Field("NL", "NL", &Sample::NL), json::Field("Password", "Password", &Sample::Password));
  }
};

TEST(DecodeTest, Coercions) {
  struct Case {
    const char* name;
    json::Value in;
    std::function<void(const Sample&)> check;
  } cases[] = {
      {"text to integer", {{"I", "12"}}, [](const Sample& s) { EXPECT_EQ(s.I, 12); }},
      {"empty text to integer", {{"I", ""}}, [](const Sample& s) { EXPECT_EQ(s.I, 0); }},
      {"whole double to integer", {{"I", 3.0}}, [](const Sample& s) { EXPECT_EQ(s.I, 3); }},
      {"text 1 to boolean", {{"B", "1"}}, [](const Sample& s) { EXPECT_TRUE(s.B); }},
      {"text true to boolean", {{"B", "true"}}, [](const Sample& s) { EXPECT_TRUE(s.B); }},
      {"text to unsigned", {{"U", "4000000000"}}, [](const Sample& s) { EXPECT_EQ(s.U, 4000000000u); }},
      {"text to double", {{"D", "1.5"}}, [](const Sample& s) { EXPECT_EQ(s.D, 1.5); }},
      {"number to text", {{"S", 12}}, [](const Sample& s) { EXPECT_EQ(s.S, "12"); }},
      {"boolean to text", {{"S", false}}, [](const Sample& s) { EXPECT_EQ(s.S, "false"); }},
      {"comma text to list",
       {{"L", "a,b"}},
       [](const Sample& s) {
         EXPECT_EQ(s.L, (std::vector<std::string>{"a", "b"}));
       }},
      {"list to list", {{"L", {"a", "b"}}}, [](const Sample& s) { EXPECT_EQ(s.L.size(), 2u); }},
      {"one map to a list of records",
       {{"NL", {{"Name", "x"}}}},
       [](const Sample& s) {
         // The ASSERT leaves just this lambda, which is enough to keep the next line from reading
         // an empty list.
         ASSERT_EQ(s.NL.size(), 1u);
         EXPECT_EQ(s.NL[0].Name, "x");
       }},
      {"map keeps old entries",
       {{"M", {{"new", "2"}}}},
       [](const Sample& s) {
         EXPECT_EQ(s.M, (std::map<std::string, std::string>{{"new", "2"}, {"old", "1"}}));
       }},
      {"optional filled", {{"O", "5"}}, [](const Sample& s) { EXPECT_EQ(s.O, 5); }},
      {"keys ignore case",
       {{"n", {{"NAME", "x"}}}, {"i", 1}},
       [](const Sample& s) {
         EXPECT_EQ(s.N.Name, "x");
         EXPECT_EQ(s.I, 1);
       }},
      {"unknown key and null leave fields", {{"Other", 1}, {"I", nullptr}}, [](const Sample& s) { EXPECT_EQ(s.I, 7); }},
  };
  for (const auto& c : cases) {
    // A new record for each case, since Decode adds to what is there and values from the case
    // before would blur the result.
    Sample s;
    Error err = Decode(c.in, s);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    c.check(s);
  }
}

TEST(DecodeTest, TypeErrorsNameThePathNeverTheValue) {
  // The limits are those of the field's type: 5000000000 is beyond the unsigned 32-bit maximum of
  // 4294967295, and -1 is below its range. Inside a list the path carries the index counted from
  // 0, as in NL[0].Name.
  struct Case {
    json::Value in;
    std::string want;
  } cases[] = {
      {{{"I", "twelve"}}, "cannot decode 'I': expected an integer in range"},
      {{{"I", "3.5"}}, "cannot decode 'I': expected an integer in range"},
      {{{"U", "-1"}}, "cannot decode 'U': expected a non-negative integer in range"},
      {{{"U", "5000000000"}}, "cannot decode 'U': expected a non-negative integer in range"},
      {{{"B", "maybe"}}, "cannot decode 'B': expected a boolean"},
      {{{"N", "flat"}}, "cannot decode 'N': expected a map"},
      {{{"NL", {{{"Name", {1}}}}}}, "cannot decode 'NL[0].Name': expected a text"},
      {{{"Password", {{"x", "hunter2"}}}}, "cannot decode 'Password': expected a text"},
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = Decode(c.in, s);
    ASSERT_TRUE(err) << c.want;
    // Full equality rules out any trace of the input, such as twelve or hunter2, in the message.
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(SettingsTest, StoreMergeIgnoresCaseAndMasksSecrets) {
  json::Value store = json::Value::object();
  // The first merge fixes the spelling of the keys. The second finds App, ServerName and Zone in
  // spite of other case and changes only their values, while Rack has no match and is added as
  // written.
  MergeFold(store, {{"App", {{"ServerName", "a"}, {"Server", {{"Metadata", {{"Zone", "1"}}}}}}}});
  MergeFold(store, {{"app", {{"servername", "b"}, {"SERVER", {{"metadata", {{"zone", "2"}, {"Rack", "r"}}}}}}}});
  EXPECT_EQ(store,
            (json::Value{{"App", {{"ServerName", "b"}, {"Server", {{"Metadata", {{"Zone", "2"}, {"Rack", "r"}}}}}}}}));

  // A masked value is replaced by a text of fixed length, so six stars for the one-letter p say
  // nothing about how long the secret is. Masking goes by key, also within JWTAuth, and ServerName
  // stays readable.
  json::Value masked = MaskSecrets({{"App",
                                     {{"Redis", {{"Password", "p"}}},
                                      {"API", {{"AK", "a"}, {"SK", "s"}}},
                                      {"JWTAuth", {{"SigningKey", "k"}}},
                                      {"ServerName", "x"}}}});
  EXPECT_EQ(masked["App"]["Redis"]["Password"], "******");
  EXPECT_EQ(masked["App"]["API"]["SK"], "******");
  EXPECT_EQ(masked["App"]["JWTAuth"]["SigningKey"], "******");
  EXPECT_EQ(masked["App"]["ServerName"], "x");
}

// The second load against a real etcd.
class ConfigEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("DMS_TEST_ETCD");
    // The check has to come before ep is used, since getenv returns null for a missing variable
    // and a string cannot be assigned from null.
    DMS_REQUIRE_SERVER(ep == nullptr || *ep == '\0', "DMS_TEST_ETCD not set");
    endpoint_ = ep;
    etcd::Config cfg;
    cfg.Endpoints = {endpoint_};
    cfg.DialTimeout = 10;
    auto r = etcd::New(Context(), cfg);
    ASSERT_FALSE(r.err) << r.err.Text();
    client_ = std::move(r.value());
    // The test's name keeps the keys of different tests apart, and the closing slash keeps one
    // test's prefix from matching another whose name merely begins the same way.
    prefix_ = std::string("/dms-test/config/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    // Removes what an aborted earlier run may have left; such keys would be merged into the
    // settings under test.
    ASSERT_FALSE(client_->DeletePrefix(Context(), prefix_).err);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp fails, and then there may be no client yet.
    if (client_) (void)client_->DeletePrefix(Context(), prefix_);  // best effort: SetUp clears it again
  }

  // The file names its own second source: the first load reads EtcdConfig and Etcd from it, and
  // these tell the second load where to look. Both must match the prefix and server that the test
  // writes to.
  std::string fileFor(const TempDir& dir, const std::string& extra = "") {
    return dir.Write("c.yaml", "App:\n  ServerName: file-name\n  RunMode: file-mode\n  EtcdConfig: " + prefix_ +
                                   "\n  Etcd:\n    Endpoints: [" + endpoint_ + "]\n    DialTimeout: 5\n" +
                                   "  Server:\n    Metadata: {fromfile: f}\n" + extra);
  }

  std::string endpoint_;
  etcd::ClientPtr client_;
  std::string prefix_;
};

TEST_F(ConfigEtcdTest, EtcdIsBelowFileBelowEnvironment) {
  // The keys are spread so that each level shows: ServerName is set in etcd, file and environment,
  // RunMode in etcd and file, LocaleDir and the password in etcd only.
  ASSERT_FALSE(client_
                   ->Put(Context(), prefix_ + "app.yaml",
                         "App:\n  ServerName: etcd-name\n  RunMode: etcd-mode\n  LocaleDir: etcd-locale\n"
                         "  Server:\n    Metadata: {frometcd: e}\n  Redis:\n    Password: ENC(cmVkaXM=)\n")
                   .err);
  ASSERT_FALSE(client_->Put(Context(), prefix_ + "more.json", R"({"Service": {"Timeout": 0}})").err);
  TempDir dir;
  std::string path = fileFor(dir);
  ScopedEnv name("App.ServerName", "env-name");
  ScopedEnv swagger("_App.Swagger", "true");  // only the second load drops the leading "_"

  Loader loader;
  TopConfig first;
  ASSERT_FALSE(loader.ScanFile(path, first));
  EXPECT_FALSE(first.App.Swagger);

  TopConfig c;
  Error err = Load(Context(), path, c, setTimeoutDefault, &loader);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.App.ServerName, "env-name");
  EXPECT_EQ(c.App.RunMode, "file-mode");
  EXPECT_EQ(c.App.LocaleDir, "etcd-locale");
  // ENC values are resolved in what etcd delivers too, not only in files and variables.
  EXPECT_EQ(c.App.Redis.Password, "redis");
  EXPECT_TRUE(c.App.Swagger);
  // The two Metadata maps are joined entry by entry; the file's map does not push out the one from
  // etcd.
  EXPECT_EQ(c.App.Server.Metadata, (std::map<std::string, std::string>{{"frometcd", "e"}, {"fromfile", "f"}}));
  EXPECT_EQ(c.Service.Timeout, 60);
}

TEST_F(ConfigEtcdTest, SecondLoadFailures) {
  TempDir dir;
  testing::DeadPort dead;
  // setup spoils one input after a good first load: the prefix, the etcd settings or the stored
  // keys. It gets the first two by reference and changes them directly.
  struct Case {
    const char* name;
    std::function<void(std::string&, etcd::Config&)> setup;
    std::string want;
  } cases[] = {
      {"empty prefix", [](std::string& prefix, etcd::Config&) { prefix.clear(); }, "get etcd config err, path invalid"},
      {"unsupported etcd key",
       [&](std::string&, etcd::Config&) { ASSERT_FALSE(client_->Put(Context(), prefix_ + "x.toml", "a=1").err); },
       "config load err, unsupported key: " + prefix_ + "x.toml format: toml"},
      {"unreachable etcd",
       [&](std::string&, etcd::Config& cfg) {
         cfg.Endpoints = {dead.Endpoint()};
         // A short limit so that the case which can only time out ends soon.
         cfg.DialTimeout = 1;
       },
       "context deadline exceeded"},
  };
  // x.toml stays in etcd after its case, but the last case does not notice, because its endpoints
  // no longer include that server.
  for (const auto& c : cases) {
    Loader loader;
    TopConfig top;
    ASSERT_FALSE(loader.ScanFile(fileFor(dir), top));
    // Prefix and etcd settings are copied out, so what setup does to them leaves the record from
    // the first load intact.
    std::string prefix = top.App.EtcdConfig;
    etcd::Config cfg = top.App.Etcd;
    c.setup(prefix, cfg);
    Error err = loader.Scan(Context(), fileFor(dir), prefix, cfg, top);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(top.App.ServerName, "file-name") << c.name;  // the first load's values stay
  }
  Loader loader;
  TopConfig none;
  // The prefix is empty here as in the first case, yet this is no error: without endpoints the
  // prefix does not matter.
  EXPECT_FALSE(loader.Scan(Context(), fileFor(dir), "", etcd::Config{}, none));  // no endpoints: nothing to do
}

TEST(ConfigEtcdAuthTest, WrongPasswordFailsWithoutShowingIt) {
  // Turning on authentication affects every client of a server, so this test uses one of its own
  // and leaves the shared server open for the others.
  testing::PrivateEtcd server;
  DMS_REQUIRE_SERVER(server.Endpoint().empty(), "etcd not installed");
  const std::string password = "Etcd-Pa55";
  ASSERT_TRUE(server.EnableAuth(password));
  // Authentication is already on at this point, so the write itself has to log in as root.
  ASSERT_EQ(server.Ctl("--user=root:" + password + " put /auth-cfg/app.json '{\"App\":{\"LocaleDir\":\"from-etcd\"}}'"),
            0);

  TempDir dir;
  // Both calls write the same c.yaml; the second replaces the first, so each load must follow its
  // own call directly.
  auto fileWith = [&](const std::string& pw) {
    // The password goes in Base64 so that the file can hold any text.
    return dir.Write("c.yaml", "App:\n  EtcdConfig: /auth-cfg/\n  Etcd:\n    Endpoints: [" + server.Endpoint() +
                                   "]\n    DialTimeout: 5\n    Username: root\n    Password: " + pw + "\n");
  };

  const std::string wrong = "Wrong-Pa55word";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Both streams are captured before the load starts, so that log output written on the way is
  // searched as well as the returned error.
  TopConfig bad;
  Loader bad_loader;
  Error err = Load(Context(), fileWith(wrong), bad, {}, &bad_loader);
  // Ending the capture before the first check lets a failure message reach the console.
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find(wrong), std::string::npos) << err.Text();
  EXPECT_EQ(out.find(wrong), std::string::npos) << out;
  // Confirms that the login was refused. Had the load failed earlier for another reason, the
  // searches for the password would pass without proving anything.
  EXPECT_NE(err.Text().find("authentication failed"), std::string::npos) << err.Text();

  Loader loader;
  TopConfig good;
  err = Load(Context(), fileWith("ENC(RXRjZC1QYTU1)"), good, {}, &loader);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(good.App.LocaleDir, "from-etcd");
  // The decoded password is what reached the server, and the record holds it in plain form, not as
  // the ENC text.
  EXPECT_EQ(good.App.Etcd.Password, password);
}

}  // namespace
}  // namespace dms::config
