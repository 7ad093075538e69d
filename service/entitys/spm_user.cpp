#include "service/entitys/spm_user.h"

#include "service/entitys/secrets.h"

namespace dms::entitys {

void SpmUserSchema::ClearSecrets() {
  Password.clear();
  Password1.clear();
  AK.clear();
  SK.clear();
}

void SpmUserSchema::StripSecrets() { entitys::StripSecrets(*this); }

void SpmUser::ClearSecrets() {
  Password.clear();
  AK.clear();
  SK.clear();
}

void SpmUser::StripSecrets() { entitys::StripSecrets(*this); }

}  // namespace dms::entitys
