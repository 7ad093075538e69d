// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/flow.h"

DMS_JSON_INSTANTIATE(dms::entitys::FlowSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Flow);
