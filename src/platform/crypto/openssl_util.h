#pragma once

// OpenSSL plumbing shared by the .cpp files of the crypto layer and the TLS code built on it:
// owning handles for the remaining OpenSSL types, memory BIOs and DER encoding. This header
// includes OpenSSL; keep it out of public headers.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <string>

#include "platform/crypto/bytes.h"
#include "platform/crypto/openssl_error.h"
#include "platform/crypto/openssl_handles.h"

namespace tallwick::platform::crypto {

template <auto Free>
struct FreeFn {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

struct OpenSslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

struct X509StackDeleter {
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
struct X509ExtensionStackDeleter {
  void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
  }
};

using BioPtr = std::unique_ptr<BIO, FreeFn<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeFn<BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeFn<ASN1_INTEGER_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, FreeFn<ASN1_OCTET_STRING_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeFn<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeFn<EVP_MD_CTX_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, FreeFn<GENERAL_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FreeFn<GENERAL_NAMES_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, FreeFn<PKCS12_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, FreeFn<X509_EXTENSION_free>>;
using X509ExtensionStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), X509ExtensionStackDeleter>;
using X509NamePtr = std::unique_ptr<X509_NAME, FreeFn<X509_NAME_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeFn<X509_STORE_CTX_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeFn<X509_STORE_free>>;

// A read-only memory BIO over bytes that must outlive it.
BioPtr OpenMemoryBio(ByteView data);
// An empty, writable memory BIO.
BioPtr NewMemoryBio();
// Everything written to a memory BIO.
std::string MemoryBioText(BIO* bio);

// The DER encoding of an object through its i2d function; throws CryptoError with `what` on
// failure.
template <class T, class Encode>
Bytes EncodeDer(const T* object, Encode encode, const char* what) {
  const int length = encode(object, nullptr);
  if (length <= 0) ThrowCryptoError(what);
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (encode(object, &out) != length) ThrowCryptoError(what);
  return der;
}

// Length of a buffer as the int that OpenSSL takes; CryptoError beyond INT_MAX.
int OpenSslLength(std::size_t size, const char* what);

}  // namespace tallwick::platform::crypto
