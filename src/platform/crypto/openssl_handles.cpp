/*
 * Deleters that release one reference each, and Share functions that add a reference first, so the
 * new handle and the existing owner each hold one.
 */
#include "platform/crypto/openssl_handles.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tallwick::platform::crypto {

void X509Deleter::operator()(x509_st* p) const noexcept {
  X509_free(p);
}
void EvpPkeyDeleter::operator()(evp_pkey_st* p) const noexcept {
  EVP_PKEY_free(p);
}
void X509ReqDeleter::operator()(X509_req_st* p) const noexcept {
  X509_REQ_free(p);
}

X509Ptr ShareX509(x509_st* p) noexcept {
  // The reference is added before wrapping, so the handle's later free does not take the caller's
  // reference.
  if (p != nullptr) X509_up_ref(p);
  return X509Ptr(p);
}

EvpPkeyPtr ShareEvpPkey(evp_pkey_st* p) noexcept {
  if (p != nullptr) EVP_PKEY_up_ref(p);
  return EvpPkeyPtr(p);
}

}  // namespace tallwick::platform::crypto
