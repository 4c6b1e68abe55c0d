#pragma once

// PKCS#10 certificate signing requests: building, encoding and reading them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/crypto/distinguished_name.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/private_key.h"
#include "platform/crypto/public_key.h"

namespace tallwick::platform::crypto {

class CertificateRequest {
 public:
  // Takes over `request`, which must not be null.
  explicit CertificateRequest(X509ReqPtr request);
  CertificateRequest(const CertificateRequest& other);
  CertificateRequest& operator=(const CertificateRequest& other);
  CertificateRequest(CertificateRequest&&) noexcept = default;
  CertificateRequest& operator=(CertificateRequest&&) noexcept = default;
  ~CertificateRequest() = default;

  // A request signed with SHA-256 by `key` (PKCS#1 v1.5 for RSA keys, ECDSA for EC keys). When at
  // least one DNS name is given it carries one extension request: a non-critical subject
  // alternative name with the names in the given order (duplicates kept); otherwise it carries no
  // attribute at all.
  static CertificateRequest Build(const DistinguishedName& subject,
                                  std::span<const std::string> dns_names, const PrivateKey& key);

  // DER, or the first PEM block labelled "CERTIFICATE REQUEST" (or the older
  // "NEW CERTIFICATE REQUEST"). CryptoError when malformed or absent.
  static CertificateRequest FromDer(ByteView der);
  static CertificateRequest FromPem(std::string_view pem);

  Bytes ToDer() const;
  // PEM with the label "CERTIFICATE REQUEST".
  std::string ToPem() const;

  // RFC 4514 text, most specific attribute first.
  std::string Subject() const;
  // The DNS names of the requested subject alternative name extension, in order.
  std::vector<std::string> DnsNames() const;
  // The number of requested extensions.
  int ExtensionCount() const;
  PublicKey GetPublicKey() const;
  // Whether the request is signed by the private half of its own public key.
  bool VerifySignature() const noexcept;

  X509_req_st* NativeHandle() const noexcept { return request_.get(); }

 private:
  X509ReqPtr request_;
};

}  // namespace tallwick::platform::crypto
