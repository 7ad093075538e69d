// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/dashboard.h"

DMS_JSON_INSTANTIATE(dms::entitys::DashboardSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Dashboard);
