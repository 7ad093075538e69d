// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/event.h"

DMS_JSON_INSTANTIATE(dms::entitys::EventSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Event);
