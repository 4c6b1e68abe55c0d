/*
 * Reads and writes lists of certificates as PEM text, and pairs a leaf certificate with its
 * private key and chain. Reading goes through FindPemBlocks and Certificate::FromDer, so an
 * invalid CERTIFICATE block throws instead of being skipped.
 */
#include "platform/crypto/certificate_pem.h"

#include "platform/core/errors.h"
#include "platform/crypto/pem.h"

namespace tallwick::platform::crypto {

CertificateCollection ReadPemCertificates(std::string_view pem) {
  CertificateCollection certificates;
  for (const PemBlock& block : FindPemBlocks(pem)) {
    if (block.label == "CERTIFICATE") certificates.push_back(Certificate::FromDer(block.content));
  }
  return certificates;
}

std::string WritePemCertificates(const CertificateCollection& certificates) {
  std::string pem;
  for (const Certificate& certificate : certificates)
    pem += certificate.ToPem();
  return pem;
}

CertificateWithChain LoadPemCertificateWithKey(std::string_view leaf_pem,
                                               std::optional<std::string_view> chain_pem,
                                               std::string_view key_pem) {
  CertificateCollection leaf = ReadPemCertificates(leaf_pem);
  if (leaf.empty()) throw CryptoError("The certificate PEM text holds no certificate.");
  const PrivateKey key = PrivateKey::FromPem(key_pem);
  // WithPrivateKey throws when the key does not belong to the first certificate of leaf_pem.
  CertificateWithChain result{leaf.front().WithPrivateKey(key), {}};
  // With three certificates in leaf_pem, the first becomes the leaf and the other two start the
  // chain, ahead of any from chain_pem.
  result.chain.assign(std::make_move_iterator(leaf.begin() + 1),
                      std::make_move_iterator(leaf.end()));
  if (chain_pem) {
    // A chain_pem without certificates adds nothing and is not an error.
    for (Certificate& c : ReadPemCertificates(*chain_pem))
      result.chain.push_back(std::move(c));
  }
  return result;
}

}  // namespace tallwick::platform::crypto
