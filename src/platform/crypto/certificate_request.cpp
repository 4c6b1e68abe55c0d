/*
 * Wraps an OpenSSL X509_REQ, a PKCS#10 request, which each object owns alone and copies deeply.
 * Build fills in the version, subject and public key, attaches any DNS names as a requested
 * subject alternative name, and signs last. The decoders accept DER that is exactly one request,
 * or the first matching PEM block. Readers of the requested extensions go through
 * RequestedExtensions, which decodes the list afresh on every call and clears the OpenSSL error
 * queue afterwards.
 */
#include "platform/crypto/certificate_request.h"

#include "platform/core/errors.h"
#include "platform/crypto/openssl_util.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/x509_support.h"

namespace tallwick::platform::crypto {
namespace {

X509ReqPtr Duplicate(const X509ReqPtr& request) {
  // A moved-from source, whose handle is null, copies to null instead of throwing.
  if (!request) return {};
  X509ReqPtr copy(X509_REQ_dup(request.get()));
  if (!copy) ThrowCryptoError("Could not copy a certificate request");
  return copy;
}

X509ExtensionStackPtr RequestedExtensions(X509_REQ* request) {
  // Null when the request has no extension request attribute.
  X509ExtensionStackPtr extensions(X509_REQ_get_extensions(request));
  // Clearing here keeps entries left by a request without extensions from showing up in a later
  // error report.
  ClearOpenSslErrors();
  return extensions;
}

}  // namespace

CertificateRequest::CertificateRequest(X509ReqPtr request) : request_(std::move(request)) {
  if (!request_) throw ArgumentError("request");
}

// X509_REQ has no reference count; copies are deep (requests are small and rarely copied).
CertificateRequest::CertificateRequest(const CertificateRequest& other)
    : request_(Duplicate(other.request_)) {}

CertificateRequest& CertificateRequest::operator=(const CertificateRequest& other) {
  if (this != &other) request_ = Duplicate(other.request_);
  return *this;
}

CertificateRequest CertificateRequest::Build(const DistinguishedName& subject,
                                             std::span<const std::string> dns_names,
                                             const PrivateKey& key) {
  X509ReqPtr request(X509_REQ_new());
  if (!request) ThrowCryptoError("Could not allocate a certificate request");
  const X509NamePtr name = EncodeName(subject);
  // X509_REQ_VERSION_1 is encoded as the value 0. The calls stop at the first failure.
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(request.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.NativeHandle()) != 1) {
    ThrowCryptoError("Could not fill a certificate request");
  }
  if (!dns_names.empty()) {
    X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    if (!extensions) ThrowCryptoError("Could not allocate an extension list");
    X509ExtensionPtr san = MakeSubjectAltName(dns_names, {});
    // sk_X509_EXTENSION_push returns the new count, so anything not above zero is a failure, and
    // san still owns the extension then.
    if (sk_X509_EXTENSION_push(extensions.get(), san.get()) <= 0) {
      ThrowCryptoError("Could not build an extension list");
    }
    // Released only after a successful push; releasing earlier would leak the extension when the
    // push fails.
    san.release();  // owned by the list
    if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1) {
      ThrowCryptoError("Could not add the requested extensions");
    }
  }
  // The signature covers the subject, key and attributes, so it must come after all of them.
  if (X509_REQ_sign(request.get(), key.NativeHandle(), EVP_sha256()) <= 0) {
    ThrowCryptoError("Could not sign a certificate request");
  }
  return CertificateRequest(std::move(request));
}

CertificateRequest CertificateRequest::FromDer(ByteView der) {
  const unsigned char* p = der.data();
  // With a null first argument d2i_X509_REQ allocates a new request.
  X509ReqPtr request(d2i_X509_REQ(nullptr, &p, OpenSslLength(der.size(), "Request too large")));
  // Trailing bytes after one request are rejected, as in Certificate::FromDer.
  if (!request || p != der.data() + der.size()) {
    ThrowCryptoError("Could not parse a certificate request");
  }
  return CertificateRequest(std::move(request));
}

CertificateRequest CertificateRequest::FromPem(std::string_view pem) {
  for (const PemBlock& block : FindPemBlocks(pem)) {
    // The first block with either label wins, and later blocks are not looked at.
    if (block.label == "CERTIFICATE REQUEST" || block.label == "NEW CERTIFICATE REQUEST") {
      return FromDer(block.content);
    }
  }
  throw CryptoError("The PEM text holds no certificate request.");
}

Bytes CertificateRequest::ToDer() const {
  return EncodeDer(request_.get(), i2d_X509_REQ, "Could not encode a certificate request");
}

std::string CertificateRequest::ToPem() const {
  return EncodePem("CERTIFICATE REQUEST", ToDer());
}

std::string CertificateRequest::Subject() const {
  return NameToText(X509_REQ_get_subject_name(request_.get()));
}

std::vector<std::string> CertificateRequest::DnsNames() const {
  const X509ExtensionStackPtr extensions = RequestedExtensions(request_.get());
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr)));
  return DnsNamesOf(names.get());
}

int CertificateRequest::ExtensionCount() const {
  const X509ExtensionStackPtr extensions = RequestedExtensions(request_.get());
  // A request without the extension request attribute counts 0.
  return extensions ? sk_X509_EXTENSION_num(extensions.get()) : 0;
}

PublicKey CertificateRequest::GetPublicKey() const {
  EvpPkeyPtr key = ShareEvpPkey(X509_REQ_get0_pubkey(request_.get()));
  if (!key) ThrowCryptoError("Could not read a certificate request's public key");
  return PublicKey(std::move(key));
}

bool CertificateRequest::VerifySignature() const noexcept {
  EVP_PKEY* key = X509_REQ_get0_pubkey(request_.get());
  // The key comes from the request itself, so this proves only that the signer held the matching
  // private key, not who the signer is.
  const bool valid = key != nullptr && X509_REQ_verify(request_.get(), key) == 1;
  // The queue is cleared so this noexcept check leaves no errors behind; a failure simply yields
  // false.
  ClearOpenSslErrors();
  return valid;
}

}  // namespace tallwick::platform::crypto
