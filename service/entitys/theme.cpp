// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/theme.h"

DMS_JSON_INSTANTIATE(dms::entitys::ThemeSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Theme);
