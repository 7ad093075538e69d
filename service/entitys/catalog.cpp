// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/catalog.h"

DMS_JSON_INSTANTIATE(dms::entitys::CatalogSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Catalog);
