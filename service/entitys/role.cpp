// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/role.h"

DMS_JSON_INSTANTIATE(dms::entitys::RoleSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Role);
