// The business objects take the fair order of the frame (see service/fair/shares.h) under their own names.
#pragma once

#include "service/fair/hand_on.h"
#include "service/fair/shares.h"

namespace dms::bll {

using fair::AdaptiveLimitOptions;
using fair::FairShares;
using fair::FairSharesOptions;
using fair::RunThenGiveBack;
using fair::Share;
using fair::TakeHere;

}  // namespace dms::bll
