#pragma once

// The worker's client certificate: reused from disk or issued by joining at start, renewed over
// mutual TLS before it expires, and published for the TLS handshakes with the controller.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/async_lock.h"
#include "platform/async/cancellation.h"
#include "platform/core/clock.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/private_key.h"
#include "platform/logging/logger.h"
#include "worker/security/certificate_signing_request_builder.h"

namespace tallwick::platform::http::client {
class HttpClient;
}

namespace tallwick::worker::host {
class ResolvedWorkerOptions;
}

namespace tallwick::worker::security {

class CaTrustStore;
class WorkerCertificateStore;
class WorkerIdentityStore;

enum class EnrollmentOutcome {
  ReusedExisting = 0,  // the certificate held in memory or stored on disk was taken
  Issued = 1,          // a new certificate was issued through the join request
  Renewed = 2,         // the certificate was renewed over mutual TLS
};

// The member's name: "ReusedExisting", "Issued" or "Renewed".
const char* ToString(EnrollmentOutcome outcome) noexcept;

struct EnrollmentResult {
  platform::crypto::Certificate Certificate;  // with its private key
  EnrollmentOutcome Outcome;

  friend bool operator==(const EnrollmentResult&, const EnrollmentResult&) = default;
};

class WorkerEnrollmentService {
 public:
  WorkerEnrollmentService(const host::ResolvedWorkerOptions& options,
                          WorkerCertificateStore& certificate_store, CaTrustStore& trust_store,
                          WorkerIdentityStore& identity_store, const platform::Clock& clock,
                          platform::logging::Logger logger);

  // At start, with the "controller-enrollment" client: hydrates the controller trust, then reuses
  // the current or stored certificate, else joins. Runs wholly under the enrollment lock. Throws
  // the client's errors, InvalidOperationError (no join token, empty answer, trust failures),
  // CryptoError, std::system_error (files) and OperationCanceledError.
  boost::asio::awaitable<EnrollmentResult> EnsureEnrolledAsync(
      platform::http::client::HttpClient& client, platform::async::CancellationToken cancellation);

  // With the "controller" client (mutual TLS with Current): renews the certificate when it is
  // within the renewal threshold of expiry, else returns nullopt without taking the lock.
  // InvalidOperationError before the first enrollment.
  boost::asio::awaitable<std::optional<EnrollmentResult>> RenewIfNeededAsync(
      platform::http::client::HttpClient& client, platform::async::CancellationToken cancellation);

  // The current client certificate with its key, or null before enrollment. Read without a lock
  // from TLS handshake threads; a renewal replaces it, and a handshake that took the old one keeps
  // it alive.
  std::shared_ptr<const platform::crypto::Certificate> Current() const noexcept {
    return current_.load();
  }

 private:
  boost::asio::awaitable<platform::crypto::Certificate> IssueViaJoinAsync(
      platform::http::client::HttpClient& client, platform::async::CancellationToken cancellation);
  boost::asio::awaitable<platform::crypto::Certificate> RenewViaMtlsAsync(
      platform::http::client::HttpClient& client, platform::async::CancellationToken cancellation);
  boost::asio::awaitable<platform::crypto::Certificate> PersistIssuedLeafAsync(
      const std::optional<std::string>& leaf_pem, const platform::crypto::PrivateKey& key,
      platform::async::CancellationToken cancellation);
  // A new key and request for the worker's name as common name and only DNS name.
  CertificateSigningRequest NewSigningRequest() const;
  void SetCurrent(platform::crypto::Certificate certificate);

  const host::ResolvedWorkerOptions& options_;
  WorkerCertificateStore& certificate_store_;
  CaTrustStore& trust_store_;
  WorkerIdentityStore& identity_store_;
  const platform::Clock& clock_;
  platform::logging::Logger logger_;
  platform::async::AsyncLock enrollment_lock_;
  std::atomic<std::shared_ptr<const platform::crypto::Certificate>> current_;
};

}  // namespace tallwick::worker::security
