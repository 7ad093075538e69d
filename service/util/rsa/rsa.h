// RSA signatures for requests to outside backends.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace dms::rsa {

// Signs the SHA-512 digest of plain_text with RSASSA-PKCS1-v1_5. private_key is PEM text whose first block holds
// a PKCS#1 RSA private key (its label is not examined; a PKCS#8 key is refused). The result is the raw signature,
// as many bytes as the key's modulus. The key is never part of an error text.
Result<std::string> SignatureRSA(std::string_view plain_text, std::string_view private_key);

// Whether private_key is one SignatureRSA can sign with; the error is the one signing would give.
[[nodiscard]] Error CheckPrivateKey(std::string_view private_key);

}  // namespace dms::rsa
