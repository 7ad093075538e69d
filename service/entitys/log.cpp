// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/log.h"

DMS_JSON_INSTANTIATE(dms::entitys::LogSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Log);
