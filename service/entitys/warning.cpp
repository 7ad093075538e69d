// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/warning.h"

DMS_JSON_INSTANTIATE(dms::entitys::WarningSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Warning);
