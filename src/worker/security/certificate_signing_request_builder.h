#pragma once

// The key pair and PKCS#10 request with which the worker asks the controller for a client
// certificate (when it joins and when it renews).

#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/private_key.h"

namespace tallwick::worker::security {

struct CertificateSigningRequest {
  std::string Pem;                   // label "CERTIFICATE REQUEST"
  platform::crypto::PrivateKey Key;  // the new RSA key; owned by the caller
};

class CertificateSigningRequestBuilder {
 public:
  CertificateSigningRequestBuilder() = delete;

  // A new 2048-bit RSA key and a request for the subject "CN=<common name>", signed with SHA-256
  // (PKCS#1 v1.5). With DNS names, one non-critical subject alternative name extension lists them
  // in order; without, the request has no extension. A blank common name throws ArgumentError
  // ("CommonName is required.", parameter "commonName").
  static CertificateSigningRequest Build(std::string_view common_name,
                                         std::span<const std::string> dns_names);
};

}  // namespace tallwick::worker::security
