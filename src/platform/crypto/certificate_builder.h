#pragma once

// Making certificates: self-signed ones and ones issued by a certificate authority (the worker's
// default certificate, test authorities, the test controller's signing of requests).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/date_time_offset.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/certificate_request.h"
#include "platform/crypto/distinguished_name.h"
#include "platform/crypto/private_key.h"
#include "platform/crypto/public_key.h"

namespace tallwick::platform::crypto {

// Bits of the key usage extension.
enum class KeyUsage : std::uint32_t {
  None = 0,
  DigitalSignature = 1 << 0,
  KeyEncipherment = 1 << 1,
  KeyAgreement = 1 << 2,
  KeyCertSign = 1 << 3,
  CrlSign = 1 << 4,
};

// Purposes of the extended key usage extension.
enum class ExtendedKeyUsage : std::uint32_t {
  None = 0,
  ServerAuth = 1 << 0,
  ClientAuth = 1 << 1,
};

constexpr KeyUsage operator|(KeyUsage a, KeyUsage b) noexcept {
  return static_cast<KeyUsage>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr ExtendedKeyUsage operator|(ExtendedKeyUsage a, ExtendedKeyUsage b) noexcept {
  return static_cast<ExtendedKeyUsage>(static_cast<std::uint32_t>(a) |
                                       static_cast<std::uint32_t>(b));
}
constexpr bool HasFlag(KeyUsage value, KeyUsage flag) noexcept {
  return (static_cast<std::uint32_t>(value) & static_cast<std::uint32_t>(flag)) != 0;
}
constexpr bool HasFlag(ExtendedKeyUsage value, ExtendedKeyUsage flag) noexcept {
  return (static_cast<std::uint32_t>(value) & static_cast<std::uint32_t>(flag)) != 0;
}

// What goes into a certificate besides its key, issuer and signature. Every extension is
// optional; a profile left at its defaults (apart from names and validity) gives a certificate
// with no extension but the subject alternative name (and that only when it names something).
struct CertificateProfile {
  DistinguishedName subject{};
  std::vector<std::string> dns_names{};     // subject alternative name, in order
  std::vector<std::string> ip_addresses{};  // subject alternative name, IPv4 or IPv6 text
  DateTimeOffset not_before{};
  DateTimeOffset not_after{};
  // Basic constraints (critical): absent, an end entity (CA:FALSE) or an authority (CA:TRUE, with
  // an optional path length).
  std::optional<bool> certificate_authority{};
  std::optional<int> path_length{};
  KeyUsage key_usage = KeyUsage::None;                           // critical when present
  ExtendedKeyUsage extended_key_usage = ExtendedKeyUsage::None;  // not critical
  // Subject key identifier, and authority key identifier when the issuer has one.
  bool key_identifiers = false;
};

// A self-signed version 3 certificate with a random serial, signed with SHA-256 by `key`; the
// result carries the key. ArgumentError naming "profile" when not_after is not after not_before.
Certificate CreateSelfSigned(const CertificateProfile& profile, const PrivateKey& key);

// A certificate for `subject_key`, issued and signed with SHA-256 by `issuer` (which must carry
// its private key: ArgumentError naming "issuer" otherwise). The result has no private key.
Certificate IssueCertificate(const CertificateProfile& profile, const PublicKey& subject_key,
                             const Certificate& issuer);

// A certificate for the key of a certificate request. The request's subject and DNS names are
// used where the profile has none of its own. CryptoError when the request's signature does not
// verify.
Certificate IssueCertificate(const CertificateRequest& request, CertificateProfile profile,
                             const Certificate& issuer);

}  // namespace tallwick::platform::crypto
