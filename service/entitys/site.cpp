// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/site.h"

DMS_JSON_INSTANTIATE(dms::entitys::SiteSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Site);
