/*
 * Tests how language tags are normalised, how catalogue files load and templates fill, and how an
 * error's text is chosen from them. The first tests run plain functions over case tables; the rest
 * write YAML files into a temporary directory and load them. The last fixture sends one error
 * through the HTTP and the gRPC middleware over that same directory, so their texts can be
 * compared. Files must be written before the load, and both helpers build their middleware anew on
 * each call.
 */
#include "service/i18n/i18n.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/api.pb.h"
#include "apiclient/driver/server.h"
#include "driver/driver.pb.h"
#include "service/grpc/middleware/middleware.h"
#include "service/httpx/engine.h"
#include "service/logger/logger.h"
#include "service/middleware/middleware.h"
#include "tests/service/httpx/fake_request.h"
#include "tests/support/error_matchers.h"

namespace dms::i18n {
namespace {

namespace fs = std::filesystem;

// Gives a test its own empty directory and removes it afterwards, so files written by one test
// cannot turn up in the catalogues of another.
class CatalogueDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test name separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("i18n-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that ended before TearDown may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a load can read it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
};

TEST(CanonicalLanguageTag, Forms) {
  struct Case {
    std::string in;
    std::string want;  // empty: not a tag
  };
  // The language comes out in lower case, a script capitalised and a region in upper case, with
  // "_" read as "-": "zh-hans-cn" becomes "zh-Hans-CN". File names with an extension are refused
  // here, so a loader has to strip it first.
  const Case cases[] = {
      {"zh", "zh"},         {"EN", "en"},      {"en-us", "en-US"}, {"zh_TW", "zh-TW"}, {"zh-hans-cn", "zh-Hans-CN"},
      {"es-419", "es-419"}, {"", ""},          {"e", ""},          {"en--US", ""},     {"en-", ""},
      {"en.yml", ""},       {"README.md", ""}, {"123", ""},        {"toolongtag", ""},
  };
  for (const auto& c : cases) {
    auto got = CanonicalLanguageTag(c.in);
    if (c.want.empty()) {
      ASSERT_TRUE(got.err) << c.in;
      // The message quotes the input as it was given; for "" it simply ends after the colon and
      // space.
      EXPECT_EQ(got.err.Text(), "language: tag is not well-formed: " + c.in);
    } else {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(got.value(), c.want) << c.in;
    }
  }
}

TEST(Fill, FieldsFromTemplateData) {
  // The same field lookup has to work for both types that std::any may hold here.
  const std::any pairs = errors::TemplateData{{"Name", "d1"}, {"Id", "7"}};
  const std::any map = std::map<std::string, std::string>{{"Name", "m1"}};
  // EmptyData counts as data, so its fields turn into nothing ("ab"), while an std::any holding
  // nothing leaves the text alone. Anything other than a closed, plain field stays as written even
  // when data is there.
  struct Case {
    const char* text;
    std::any data;
    const char* want;
  } cases[] = {
      {"设备{{.Name}}离线", pairs, "设备d1离线"},
      {"{{ .Name }}/{{.Id}}", pairs, "d1/7"},
      {"{{.Name}}", map, "m1"},
      {"a{{.Missing}}b", pairs, "ab"},  // a field without a value is empty
      {"a{{.Name}}b", errors::EmptyData(), "ab"},
      {"a{{.Name}}b", std::any(), "a{{.Name}}b"},  // no data: as written
      {"{{if .Name}}x", pairs, "{{if .Name}}x"},
      {"open {{.Name", pairs, "open {{.Name"},
      {"plain", pairs, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fill(c.text, c.data), c.want) << c.text;
}

TEST_F(CatalogueDir, LoadsEveryFileUnderItsCanonicalTag) {
  // The keys are bare YAML numbers but are looked up as strings, such as "400".
  write("zh.yaml", "400: 请求错误\n130010013: \"设备{{.Name}}离线\"\n");
  // In the map form only the text under "other" becomes the message.
  write("en-us.yaml", "400:\n  description: a plural form\n  other: bad request\n");
  write("en", "400: first en\n");
  write("en.yaml", "400: second en\n");  // same canonical text as "en", later in name order
  write("empty.yaml", "");
  // "sub" would pass as a three-letter language tag, so its absence from the list below shows that
  // directories are skipped.
  fs::create_directory(dir_ / "sub");
  auto set = Catalogues::Load(dir_.string());
  ASSERT_OK(set);
  const auto& s = *set.value();
  EXPECT_EQ(s.Languages(), (std::vector<std::string>{"empty", "en", "en-US", "zh"}));
  ASSERT_NE(s.Find("en-US", "400"), nullptr);
  EXPECT_EQ(*s.Find("en-US", "400"), "bad request");
  EXPECT_EQ(*s.Find("en", "400"), "second en");
  EXPECT_EQ(*s.Find("zh", "130010013"), "设备{{.Name}}离线");
  EXPECT_EQ(s.Find("en-us", "400"), nullptr);  // filed under the canonical text only
  EXPECT_EQ(s.Find("zh", "401"), nullptr);
  EXPECT_TRUE(s.Has("empty"));
  EXPECT_FALSE(s.Has("fr"));
  EXPECT_EQ(s.Match("en-US;q=0.9, zh;q=0.5"), "en-US");
  // With no preference the answer is the first language in the sorted list, here the one without
  // any messages.
  EXPECT_EQ(s.Match(""), "empty");
}

TEST_F(CatalogueDir, SetUpFailures) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
  } cases[] = {
      {"no language tag", "README.md", "x"},      {"a list", "en.yaml", "- a list\n"},
      {"broken yaml", "en.yaml", "1: [broken\n"}, {"message without text", "en.yaml", "1:\n  one: x\n"},
      {"null message", "en.yaml", "1:\n"},
  };
  for (const auto& c : cases) {
    // Starting afresh matters: a README.md left from the first case would make the later loads
    // fail by itself and hide what they test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(c.file, c.text);
    EXPECT_TRUE(Catalogues::Load(dir_.string()).err) << c.name;
  }
  EXPECT_TRUE(Catalogues::Load((dir_ / "missing").string()).err);
}

// The same catalogue directory through the HTTP and the gRPC middleware.
class BothMiddlewares : public CatalogueDir {
 protected:
  // The base must run first because it creates the directory. The files differ on purpose:
  // 130010014 exists only in zh, and en has only 130010012.
  void SetUp() override {
    CatalogueDir::SetUp();
    apiclient::driver::RegisterFailureReplies();
    write("zh.yaml", "130010012: 驱动不存在\n130010013: \"设备{{.Name}}离线\"\n130010014: 仅中文\n");
    write("en-us.yaml", "130010012:\n  other: driver not found\n130010013: \"device {{ .Name }} offline\"\n");
    write("en.yaml", "130010012: no driver\n");
  }

  // The language travels in the query string, and the text is read from "message" in the JSON
  // body.
  std::string viaHttp(const std::string& lang, const Error& err) {
    auto mw = middleware::I18nLocalize(dir_.string());
    EXPECT_OK(mw);
    httpx::Engine e;
    e.Use(mw.value());
    e.GET("/r", [err](httpx::Ctx& c) { httpx::ResError(c, err); });
    auto ctx = httpx::testing::Serve(e, httpx::testing::MakeRequest("GET", "/r?lang=" + lang));
    return json::Value::parse(ctx->Res().body())["message"].get<std::string>();
  }

  // The language travels in the incoming metadata. The handler returns an error and no reply; the
  // middleware must turn that into a reply with no error, whose info holds the text.
  std::string viaGrpc(const std::string& lang, const Error& err) {
    auto mw = grpcserver::middleware::UnaryError(dir_.string());
    EXPECT_OK(mw);
    const Context ctx =
        Context::Background()
            .WithIncomingMetadata(Metadata{{"lang", lang}})
            .WithValue(std::string(grpcserver::kFullMethodKey), std::string("/driver.DriverService/Event"));
    grpcserver::UnaryHandler h = [err](const Context&, const google::protobuf::Message&) -> grpcserver::UnaryReply {
      return {nullptr, err};
    };
    ::api::UpdateRequest req;
    auto got = mw.value()(ctx, req, grpcserver::UnaryServerInfo{nullptr, "/driver.DriverService/Event"}, h);
    EXPECT_OK(got.err);
    auto* r = dynamic_cast<::driver::Response*>(got.reply.get());
    // A missing reply or one of another type gives a marker string, so the comparison fails
    // readably instead of dereferencing null.
    return r == nullptr ? std::string("<no driver.Response>") : r->info();
  }
};

TEST_F(BothMiddlewares, GiveTheSameTextForTheSameLanguage) {
  // The level outlives the test, so it is put back at the end; the checks are EXPECT rather than
  // ASSERT, which lets a failed case still reach that line.
  const int64_t level = logger::GetLevel();
  logger::SetLevel(0);  // every conversion logs its cause
  // "own" appears in no expected text below, so a middleware that skips the catalogue is noticed.
  const Error coded = errors::NewResponse(400, 130010012, errors::EmptyData(), "own");
  const Error templated = errors::NewResponse(400, 130010013, errors::TemplateData{{"Name", "d1"}}, "own");
  struct Case {
    const char* lang;
    Error err;
    const char* want;
  } cases[] = {
      {"zh", coded, "驱动不存在"},          {"en", coded, "no driver"},
      {"en-US", coded, "driver not found"},  // "en-us.yaml" is filed as en-US
      {"zh", templated, "设备d1离线"},      {"en-US", templated, "device d1 offline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viaHttp(c.lang, c.err), c.want) << c.lang << " " << c.err.Text();
    EXPECT_EQ(viaGrpc(c.lang, c.err), c.want) << c.lang << " " << c.err.Text();
  }
  logger::SetLevel(level);
}

// Where the two differ on purpose: HTTP reads the Chinese catalogue for what the chosen language lacks; a call
// reads only the catalogue of its language and otherwise keeps the error's own message.
TEST_F(BothMiddlewares, FallBackEachByItsOwnRule) {
  const int64_t level = logger::GetLevel();
  logger::SetLevel(0);
  const Error zh_only = errors::NewResponse(400, 130010014, errors::EmptyData(), "own");
  const Error coded = errors::NewResponse(400, 130010012, errors::EmptyData(), "own");
  EXPECT_EQ(viaHttp("en", zh_only), "仅中文");
  EXPECT_EQ(viaGrpc("en", zh_only), "own");
  // No catalogue exists for fr at all, which must lead to the same split as a catalogue lacking
  // one code.
  EXPECT_EQ(viaHttp("fr", coded), "驱动不存在");
  EXPECT_EQ(viaGrpc("fr", coded), "own");
  logger::SetLevel(level);
}

}  // namespace
}  // namespace dms::i18n
