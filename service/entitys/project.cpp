// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/project.h"

DMS_JSON_INSTANTIATE(dms::entitys::ProjectSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Project);
