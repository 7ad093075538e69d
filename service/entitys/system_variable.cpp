// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/system_variable.h"

DMS_JSON_INSTANTIATE(dms::entitys::SystemVariableSchema);
DMS_JSON_INSTANTIATE(dms::entitys::SystemVariable);
