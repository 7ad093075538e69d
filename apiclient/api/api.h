// The common messages of the platform's services (package api).
#pragma once

#include "api/api.pb.h"

namespace dms::apiclient::api {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::api;

}  // namespace dms::apiclient::api
