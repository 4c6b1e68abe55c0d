#pragma once

// Trust in the controller: its certificate-authority chain, fetched once per process start and
// pinned by SHA-256 thumbprint (the configured one, or the one seen first).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/cancellation.h"
#include "platform/crypto/certificate.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::http::client {
class HttpClient;
}

namespace tallwick::worker::host {
class ResolvedWorkerOptions;
}

namespace tallwick::worker::security {

class CaTrustStore {
 public:
  CaTrustStore(const host::ResolvedWorkerOptions& options, platform::logging::Logger logger);

  // Fetches GET "/worker/ca-chain" with `client` (no client certificate) and pins the thumbprint
  // of the chain's last certificate: on first use when none is configured (with a warning), else
  // only when it equals the configured one. Throws the client's errors, CryptoError for a damaged
  // certificate block, and InvalidOperationError for an empty chain or a thumbprint mismatch; a
  // failure keeps nothing. Called once, under the enrollment lock, before any other traffic.
  boost::asio::awaitable<void> HydrateAsync(platform::http::client::HttpClient& client,
                                            platform::async::CancellationToken cancellation);

  // The hydrated chain in text order; empty before hydration. Never released.
  std::shared_ptr<const platform::crypto::CertificateCollection> Chain() const noexcept {
    return chain_.load();
  }
  bool IsHydrated() const noexcept { return !Chain()->empty(); }
  // The upper-case thumbprint of the chain's last certificate; nullopt before hydration.
  std::optional<std::string> PinnedThumbprint() const;
  // The configured thumbprint when it is not blank, else the pinned one. Read at every handshake
  // with the controller, from any thread.
  std::optional<std::string> EffectiveThumbprint() const;

 private:
  const host::ResolvedWorkerOptions& options_;
  platform::logging::Logger logger_;
  std::atomic<std::shared_ptr<const platform::crypto::CertificateCollection>> chain_;
  std::atomic<std::shared_ptr<const std::string>> pinned_thumbprint_;
};

// Whether two thumbprints are equal, ignoring the case of their hexadecimal digits.
bool ThumbprintsEqual(std::string_view a, std::string_view b);

}  // namespace tallwick::worker::security
