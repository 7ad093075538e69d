// The API viewer as a browser shows it: the binary with App.Swagger on, its page under /driver/swagger/ opened in
// headless Chromium, and the operations counted in the rendered page (not in the document).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/integration/binary.h"
#include "tests/support/child.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
using testing::binary::Json;

constexpr size_t kOperations = 35;

// The rendered page: chromium's standard output (its own noise on standard error goes to a file).
int DumpDom(const fs::path& dir, const std::string& url, std::string* dom) {
  const fs::path out = dir / "dom.html";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open((dir / "chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // `timeout` only against a browser that hangs; the page needs a few seconds.
  const pid_t pid = testing::detail::Spawn(
      {"timeout", "180", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
       "--no-first-run", "--user-data-dir=" + (dir / "profile").string(), "--virtual-time-budget=60000", "--dump-dom",
       url},
      fd, err);
  ::close(fd);
  ::close(err);
  const int rc = testing::WaitChild(pid);
  *dom = testing::ReadFile(out);
  return rc;
}

// The operation blocks of the page as "METHOD path", each once.
std::set<std::string> Operations(const std::string& dom) {
  static const std::string kMethod = R"(class="opblock-summary-method">)";
  static const std::string kPath = R"(data-path=")";
  std::set<std::string> out;
  for (size_t at = dom.find(kMethod); at != std::string::npos; at = dom.find(kMethod, at)) {
    at += kMethod.size();
    const std::string method = dom.substr(at, dom.find('<', at) - at);
    const size_t p = dom.find(kPath, at);
    if (p == std::string::npos) break;
    const size_t begin = p + kPath.size();
    out.insert(method + " " + dom.substr(begin, dom.find('"', begin) - begin));
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(SwaggerUiTest, ViewerRendersEveryOperation) {
  using testing::EnvOrEmpty;
  for (const char* v : {"DMS_TEST_ETCD", "DMS_TEST_REDIS", "DMS_TEST_PG_HOST"}) {
    DMS_REQUIRE_SERVER(EnvOrEmpty(v).empty(), v << " not set");
  }
  DMS_REQUIRE_SERVER(testing::detail::Executable("chromium").find('/') == std::string::npos,
                     "chromium is not installed (scripts/setup installs it)");
  const fs::path dir = fs::temp_directory_path() / ("swagger-ui-" + testing::RandomSuffix());
  fs::create_directories(dir);
  testing::binary::Driver driver(dir / "driver", {.mark = "none", .backend_host = "127.0.0.1:1", .swagger = true});
  ASSERT_NE(driver.Port(), 0) << driver.Output();
  const std::string base = "http://" + driver.HostPort() + "/driver/swagger/";

  // The viewer's files are there (scripts/setup fetches them), else the page is a notice.
  auto page =
      testing::binary::Exchange(driver.HostPort(), boost::beast::http::verb::get, "/driver/swagger/index.html", "", {});
  DMS_REQUIRE_SERVER(page.status == 404, "the viewer's files are not installed (scripts/setup fetches them)");
  ASSERT_EQ(page.status, 200) << page.body;
  auto doc =
      testing::binary::Exchange(driver.HostPort(), boost::beast::http::verb::get, "/driver/swagger/doc.json", "", {});
  ASSERT_EQ(doc.status, 200);
  const Json document = doc.JSON();
  // The service's own version text, as its start line gives it.
  EXPECT_EQ(document["info"]["version"], "v4.0.5");
  std::set<std::string> documented;
  for (const auto& [path, ops] : document["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      std::string m = method;
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      documented.insert(m + " " + path);
    }
  }

  std::string dom;
  EXPECT_EQ(DumpDom(dir, base + "index.html", &dom), 0) << testing::ReadFile(dir / "chromium.log");
  const std::set<std::string> rendered = Operations(dom);
  EXPECT_EQ(rendered.size(), kOperations) << ::testing::PrintToString(rendered);
  EXPECT_EQ(rendered, documented);
  // Each block is one operation of the page, not a repeat under a second tag.
  EXPECT_EQ(Count(dom, R"(class="opblock opblock-)"), kOperations);
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace dms
