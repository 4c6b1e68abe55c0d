#pragma once

// Chain building and verification against roots chosen by the caller: the system's trusted roots
// play no part, and no revocation check is made.

#include <optional>
#include <string>

#include "platform/core/date_time_offset.h"
#include "platform/crypto/certificate.h"

namespace tallwick::platform::crypto {

struct ChainVerificationOptions {
  // The instant at which validity periods are checked; the current time when absent.
  std::optional<DateTimeOffset> at;
  // When set, the leaf must match this DNS name (wildcards only as a whole left-most label) or,
  // for ip_address, this IPv4 or IPv6 address.
  std::optional<std::string> host_name;
  std::optional<std::string> ip_address;
  // Accept a chain that ends at a trusted certificate that is not self-signed (an intermediate
  // used as trust anchor).
  bool allow_partial_chain = false;
};

// The kinds of failure that callers tell apart; everything else is Other.
enum class ChainStatus {
  Valid,
  UntrustedRoot,   // no path to a trusted certificate
  Expired,         // a certificate of the chain is past its NotAfter
  NotYetValid,     // a certificate of the chain is before its NotBefore
  BadSignature,    // a signature of the chain does not verify
  NotAnAuthority,  // an issuer is not allowed to issue certificates
  HostMismatch,    // the leaf does not match host_name or ip_address
  Other,
};

// The enumerator's name ("Valid", "Expired", ...).
const char* ToString(ChainStatus status) noexcept;

struct ChainVerificationResult {
  ChainStatus status = ChainStatus::Other;
  std::string error;            // OpenSSL's description of the failure; empty when valid
  int error_depth = -1;         // position in the chain of the failing certificate (0 = leaf)
  CertificateCollection chain;  // leaf first, as far as it was built

  bool Valid() const noexcept { return status == ChainStatus::Valid; }
  explicit operator bool() const noexcept { return Valid(); }
};

// Builds a chain from `leaf` through the untrusted `intermediates` to one of `trusted_roots` and
// verifies it. Never throws for a certificate that fails: the result says why. Each call builds
// its own store, so concurrent calls share nothing.
ChainVerificationResult VerifyChain(const Certificate& leaf,
                                    const CertificateCollection& intermediates,
                                    const CertificateCollection& trusted_roots,
                                    const ChainVerificationOptions& options = {});

}  // namespace tallwick::platform::crypto
