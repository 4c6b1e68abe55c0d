/*
 * Thin adapters from optional inputs to the crypto readers. An absent value becomes either an
 * ArgumentError or empty text before ReadPkcs12 or ReadPemCertificates is called.
 */
#include "models/cert_helpers.h"

#include "platform/core/errors.h"
#include "platform/crypto/certificate_pem.h"
#include "platform/crypto/pkcs12.h"

namespace tallwick::models {

platform::crypto::Certificate CertHelpers::LoadPkcs12(
    std::optional<std::span<const std::uint8_t>> data, std::optional<std::string_view> password) {
  // Absent and empty both mean "no password".
  const std::optional<std::string_view> effective_password =
      password && !password->empty() ? password : std::nullopt;
  if (!data) throw platform::ArgumentError("data");
  // Only the certificate part of the PKCS#12 result is returned.
  return platform::crypto::ReadPkcs12(*data, effective_password).certificate;
}

platform::crypto::CertificateCollection CertHelpers::ImportPemChain(
    std::optional<std::string_view> pem) {
  return platform::crypto::ReadPemCertificates(pem.value_or(std::string_view{}));
}

}  // namespace tallwick::models
