/*
 * Serves an API description viewer under one wildcard route and finds the folder that holds its
 * static files. The folder is looked up once, when the route is registered, and the handler keeps
 * its own copies of that path and of the document, so requests share no changing state. A request
 * is settled in a fixed order: the document, a 404 when no folder was found, the built-in page,
 * then a file read from disk.
 */
#include "service/httpx/swagger.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/httpx/swagger_doc.h"

namespace dms::httpx {

namespace fs = std::filesystem;

namespace {

// The viewer's page: the model section collapsed, the document next to it.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    defaultModelsExpandDepth: -1,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)";

// The bundle script stands for the whole viewer. With an error code passed, a missing or
// unreadable path reads as false instead of throwing.
bool isViewerDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p / "swagger-ui-bundle.js", ec);
}

// Suffixes are matched with case counted: "swagger-ui.css.map" ends in ".map", not ".css", so it
// goes out as JSON.
std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  if (ends(".json") || ends(".map")) return "application/json; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

const std::string& DefaultSwaggerDoc() {
  static const std::string doc(kDefaultSwaggerDoc);
  return doc;
}

std::string FindSwaggerUIDir(std::string_view configured) {
  if (!configured.empty() && isViewerDir(fs::path(configured))) return std::string(configured);
  // A configured folder without the bundle is passed over, not an error; a variable set to nothing
  // counts as unset.
  if (const char* env = std::getenv("DMS_SWAGGER_UI_DIR"); env != nullptr && *env != '\0') {
    if (isViewerDir(env)) return env;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path dir = exe.parent_path();
    // From /opt/app/bin/driver this tries /opt/app/bin, /opt/app, /opt and /, then stops at the
    // root, whose parent is itself.
    for (int i = 0; i <= 5 && !dir.empty(); ++i) {
      if (isViewerDir(dir / "third_party" / "swagger-ui")) return (dir / "third_party" / "swagger-ui").string();
      if (dir == dir.root_path()) break;
      dir = dir.parent_path();
    }
  }
  fs::path cwd = fs::current_path(ec);
  if (!ec && isViewerDir(cwd / "third_party" / "swagger-ui")) return (cwd / "third_party" / "swagger-ui").string();
  return {};
}

void RegisterSwagger(RouterGroup& group, std::string_view prefix, SwaggerOptions opts) {
  std::string dir = FindSwaggerUIDir(opts.ui_dir);
  std::string doc = opts.doc.empty() ? DefaultSwaggerDoc() : std::move(opts.doc);
  group.GET(std::string(prefix) + "/swagger/*any", [dir, doc](Ctx& c) {
    std::string name = c.Param("any");
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = "index.html";
    // Must come before the check of `dir`, or a missing viewer would take the document down too.
    if (name == "doc.json") {
      c.Data(200, "application/json; charset=utf-8", doc);
      return;
    }
    if (dir.empty()) {
      c.String(404, "API viewer files are not installed (scripts/setup fetches them into third_party/swagger-ui)");
      return;
    }
    // The page comes from memory, so an index.html in the folder is never read.
    if (name == "index.html") {
      c.Data(200, "text/html; charset=utf-8", std::string(kIndex));
      return;
    }
    // Only plain file names inside the viewer's folder.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name.starts_with(".")) {
      c.String(404, "404 page not found");
      return;
    }
    // Read anew for each request, so a replaced file shows without a restart.
    std::ifstream in(fs::path(dir) / name, std::ios::binary);
    if (!in) {
      c.String(404, "404 page not found");
      return;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    c.Data(200, contentType(name), ss.str());
  });
}

}  // namespace dms::httpx
