/*
 * Empties the password texts each user shape holds itself, leaving nested users to the shared
 * StripSecrets from secrets.h.
 */
#include "service/entitys/user.h"

#include "service/entitys/secrets.h"

namespace dms::entitys {

void UserSchema::ClearSecrets() {
  Password.clear();
  OldPassword.clear();
  NewPassword.clear();
  Password2.clear();
}

void UserSchema::StripSecrets() { entitys::StripSecrets(*this); }

// The stored row has no password-change fields, so one text is enough.
void User::ClearSecrets() { Password.clear(); }

void User::StripSecrets() { entitys::StripSecrets(*this); }

}  // namespace dms::entitys

// The kind's codecs, compiled here once.
DMS_JSON_INSTANTIATE(dms::entitys::PwdExpireConfig);
DMS_JSON_INSTANTIATE(dms::entitys::UserSchema);
DMS_JSON_INSTANTIATE(dms::entitys::User);
