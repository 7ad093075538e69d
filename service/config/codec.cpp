// The framework record's JSON codec and settings decoder, compiled here once; config.h declares them extern.
#include "service/config/config.h"

DMS_JSON_INSTANTIATE(dms::config::Config);
DMS_CONFIG_DECODE_INSTANTIATE(dms::config::Config);
