#pragma once

// Certificates and keys from PEM text: chains, and a certificate with its key and chain (the form
// in which server certificates arrive).

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/certificate.h"

namespace tallwick::platform::crypto {

// Every "CERTIFICATE" block of a text, in text order (see FindPemBlocks for what counts as a
// block); blocks with other labels are skipped. An empty result when there is none. CryptoError
// when a "CERTIFICATE" block does not hold a valid certificate.
CertificateCollection ReadPemCertificates(std::string_view pem);

// The certificates as consecutive PEM blocks.
std::string WritePemCertificates(const CertificateCollection& certificates);

struct CertificateWithChain {
  Certificate certificate;      // with its private key
  CertificateCollection chain;  // the further certificates, in text order
};

// The first certificate of `leaf_pem` with the private key of `key_pem`. Further certificates of
// `leaf_pem`, then those of `chain_pem`, form the chain. CryptoError when either text holds no
// certificate or key, when a block is invalid, or when the key does not belong to the
// certificate.
CertificateWithChain LoadPemCertificateWithKey(std::string_view leaf_pem,
                                               std::optional<std::string_view> chain_pem,
                                               std::string_view key_pem);

}  // namespace tallwick::platform::crypto
