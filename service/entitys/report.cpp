// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/report.h"

DMS_JSON_INSTANTIATE(dms::entitys::ReportSchema);
DMS_JSON_INSTANTIATE(dms::entitys::Report);
