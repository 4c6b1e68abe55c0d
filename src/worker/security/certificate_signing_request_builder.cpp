/*
 * Makes a new 2048-bit RSA key and a PKCS#10 request for "CN=<common name>" with the given DNS
 * names. It returns the request PEM together with the key, which the caller keeps to pair with the
 * certificate that is issued.
 */
#include "worker/security/certificate_signing_request_builder.h"

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/crypto/certificate_request.h"
#include "platform/crypto/distinguished_name.h"
#include "worker/host/worker_bootstrap_resolver.h"

namespace tallwick::worker::security {

CertificateSigningRequest CertificateSigningRequestBuilder::Build(
    std::string_view common_name, std::span<const std::string> dns_names) {
  if (platform::IsBlank(common_name))
    throw platform::ArgumentError("commonName", "CommonName is required.");
  // Each call generates a fresh key, so every renewal also rotates the key pair.
  platform::crypto::PrivateKey key = platform::crypto::PrivateKey::GenerateRsa(2048);
  const auto subject = platform::crypto::DistinguishedName::Parse("CN=" + std::string(common_name));
  const auto request = platform::crypto::CertificateRequest::Build(subject, dns_names, key);
  return CertificateSigningRequest{request.ToPem(), std::move(key)};
}

}  // namespace tallwick::worker::security
