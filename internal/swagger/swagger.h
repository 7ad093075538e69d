// The REST API description (Swagger 2.0) served under the route prefix when App.Swagger is on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dms::swagger {

struct Info {
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InstanceName;
};

// The registration record of the description.
extern const Info SwaggerInfo;

// The description document filled from SwaggerInfo, with `version` (the service's version text) as its version.
std::string Doc(std::string_view version);

}  // namespace dms::swagger
