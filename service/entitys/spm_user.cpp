/*
 * Empties the credential texts of both account shapes, while the StripSecrets members hand over to
 * the shared function from secrets.h.
 */
#include "service/entitys/spm_user.h"

#include "service/entitys/secrets.h"

namespace dms::entitys {

void SpmUserSchema::ClearSecrets() {
  Password.clear();
  Password1.clear();
  AK.clear();
  SK.clear();
}

// The qualifier matters: inside the class, a plain StripSecrets would find this member instead of
// the shared function.
void SpmUserSchema::StripSecrets() { entitys::StripSecrets(*this); }

void SpmUser::ClearSecrets() {
  Password.clear();
  AK.clear();
  SK.clear();
}

void SpmUser::StripSecrets() { entitys::StripSecrets(*this); }

}  // namespace dms::entitys

// The kind's codecs, compiled here once.
DMS_JSON_INSTANTIATE(dms::entitys::SpmUserSchema);
DMS_JSON_INSTANTIATE(dms::entitys::SpmUser);
