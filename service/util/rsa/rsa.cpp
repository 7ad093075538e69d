/*
 * Signs text with an RSA key given as PEM, through OpenSSL's EVP interface. Both public functions
 * read the key by the same path, readPkcs1, which unpacks the PEM block, checks the outer shape of
 * its DER and only then lets the decoder build a key. No key is kept between calls.
 */
#include "service/util/rsa/rsa.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace dms::rsa {
namespace {

// One deleter serves the four OpenSSL types; overload resolution picks the matching free function.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The reason of the last OpenSSL failure; the queue is emptied so it cannot leak into a later call.
std::string lastError() {
  // ERR_get_error takes the oldest queued entry, so it has to come before the queue is cleared.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Decodes DER of the given structure ("type-specific" is PKCS#1 for RSA, "PrivateKeyInfo" is PKCS#8).
Ptr<EVP_PKEY> decodeDer(const unsigned char* der, long len, const char* structure) {
  EVP_PKEY* pkey = nullptr;
  Ptr<OSSL_DECODER_CTX> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!dctx) return nullptr;
  const unsigned char* p = der;
  size_t left = static_cast<size_t>(len);
  // Bytes left over after the structure also count as a failure. The decoder may have set pkey by
  // then, so it is freed by hand, which does nothing for null.
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || left != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return Ptr<EVP_PKEY>(pkey);
}

// RSAPrivateKey is SEQUENCE { version INTEGER, modulus INTEGER, ... }; PKCS#8 has an algorithm SEQUENCE second.
bool isPkcs1Shape(const unsigned char* der, long len) {
  const unsigned char* p = der;
  const unsigned char* end = der + len;
  long body = 0;
  int tag = 0;
  int cls = 0;
  // ASN1_get_object moves p past the header only, so p then stands at the first element inside the
  // sequence. Equality also rules out the error and indefinite-length flags.
  if (ASN1_get_object(&p, &body, &tag, &cls, end - p) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) return false;
  for (int i = 0; i < 2; ++i) {
    // The body length is checked against the rest before p skips the body, so p stays within the
    // buffer.
    if ((ASN1_get_object(&p, &body, &tag, &cls, end - p) & 0x80) != 0 || tag != V_ASN1_INTEGER ||
        cls != V_ASN1_UNIVERSAL || body > end - p) {
      return false;
    }
    p += body;
  }
  return true;
}

Result<Ptr<EVP_PKEY>> readPkcs1(std::string_view pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Result<Ptr<EVP_PKEY>>(errors::New("rsa: " + lastError()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return Result<Ptr<EVP_PKEY>>(errors::New("rsa: private key is not PEM encoded"));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });

  // The decoder falls back to other structures by itself, so the PKCS#1 form is checked here first.
  if (isPkcs1Shape(der, len)) {
    if (Ptr<EVP_PKEY> key = decodeDer(der, len, "type-specific")) return Result<Ptr<EVP_PKEY>>(std::move(key));
  }
  // This second decoding only picks the error text; the key it may build is freed at once.
  bool pkcs8 = decodeDer(der, len, "PrivateKeyInfo") != nullptr;
  ERR_clear_error();
  if (pkcs8) {
    return Result<Ptr<EVP_PKEY>>(errors::New("rsa: private key is PKCS#8, a PKCS#1 RSA private key is required"));
  }
  return Result<Ptr<EVP_PKEY>>(errors::New("rsa: private key is not a PKCS#1 RSA private key"));
}

}  // namespace

Error CheckPrivateKey(std::string_view private_key) { return readPkcs1(private_key).err; }

Result<std::string> SignatureRSA(std::string_view plain_text, std::string_view private_key) {
  auto key = readPkcs1(private_key);
  if (key.err) return Result<std::string>(key.err);

  Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // Init sets pctx, so the padding can only be chosen after it, and it must be chosen before
  // signing.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha512(), nullptr, key.value().get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Result<std::string>(errors::New("rsa: sign: " + lastError()));
  }
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.value().get()));
  const auto* data = reinterpret_cast<const unsigned char*>(plain_text.data());
  std::string sig(size, '\0');
  // size goes in as the room in sig and comes out as the bytes written, to which sig is cut
  // afterwards.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, data, plain_text.size()) != 1) {
    return Result<std::string>(errors::New("rsa: sign: " + lastError()));
  }
  sig.resize(size);
  return sig;
}

}  // namespace dms::rsa
