// The kind's codecs, compiled here once; the header declares them extern for every other user.
#include "service/entitys/column.h"

DMS_JSON_INSTANTIATE(dms::entitys::ExcelColNameTypeExt);
DMS_JSON_INSTANTIATE(dms::entitys::DataServiceOp);
DMS_JSON_INSTANTIATE(dms::entitys::GeneralTable);
DMS_JSON_INSTANTIATE(dms::entitys::GeneralIDNameInterface);
DMS_JSON_INSTANTIATE(dms::entitys::DataSetting);
