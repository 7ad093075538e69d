// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/event_handler.h"

DMS_JSON_INSTANTIATE(dms::entitys::EventHandlerSchema);
DMS_JSON_INSTANTIATE(dms::entitys::EventHandler);
