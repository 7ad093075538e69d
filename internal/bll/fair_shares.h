// The business objects take the fair order of the frame (see service/fair/shares.h) under their own names.
#pragma once

#include "service/fair/shares.h"

namespace dms::bll {

using fair::AdaptiveLimitOptions;
using fair::FairShares;
using fair::FairSharesOptions;
using fair::Share;

}  // namespace dms::bll
