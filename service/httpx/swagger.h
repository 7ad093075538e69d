// The API description viewer: its page, its static files and the API description document ("doc.json").
#pragma once

#include <string>
#include <string_view>

#include "service/httpx/engine.h"

namespace dms::httpx {

struct SwaggerOptions {
  // The viewer's static files; empty: looked up (see FindSwaggerUIDir).
  std::string ui_dir;
  // The API description; empty: the built-in placeholder document.
  std::string doc;
};

// The built-in placeholder description (Swagger 2.0, no paths yet).
const std::string& DefaultSwaggerDoc();

// `configured` when it is a directory; else the environment variable DMS_SWAGGER_UI_DIR; else
// "third_party/swagger-ui" beside the running binary or up to five folders above it, or below the working
// directory. Empty when none holds the viewer.
std::string FindSwaggerUIDir(std::string_view configured = {});

// Registers GET <prefix>/swagger/*any. Without the viewer's files the page and files answer 404 with a text
// saying so; doc.json is always served.
void RegisterSwagger(RouterGroup& group, std::string_view prefix, SwaggerOptions opts = {});

}  // namespace dms::httpx
