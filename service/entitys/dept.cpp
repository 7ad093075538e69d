// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/dept.h"

DMS_JSON_INSTANTIATE(dms::entitys::DeptSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Dept);
