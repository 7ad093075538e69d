// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/table.h"

DMS_JSON_INSTANTIATE(dms::entitys::TableSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Table);
