#pragma once

// The worker's client certificate with its private key, kept in one PKCS#12 file so that a
// restarted worker reuses it instead of enrolling again.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "platform/async/cancellation.h"
#include "platform/core/date_time_offset.h"
#include "platform/core/time_span.h"
#include "platform/crypto/certificate.h"
#include "platform/logging/logger.h"

namespace tallwick::worker::host {
class ResolvedWorkerOptions;
}

namespace tallwick::worker::security {

// The time from `now` to the certificate's expiry; negative once it has expired.
platform::TimeSpan RemainingLifetime(const platform::crypto::Certificate& certificate,
                                     platform::DateTimeOffset now);

class WorkerCertificateStore {
 public:
  WorkerCertificateStore(const host::ResolvedWorkerOptions& options,
                         platform::logging::Logger logger);

  // The stored certificate with its key, or nullopt: without a log line when there is no file,
  // with a warning when it has expired, with an error when it cannot be parsed (wrong protection
  // key, damaged file) or read. Other failures (a refused permission) throw std::system_error.
  std::optional<platform::crypto::Certificate> TryLoad() const;

  // Writes the certificate with its key (InvalidOperationError without one) as PKCS#12, protected
  // by the protection key when it is set and not empty: to "<path>.tmp" created 0600 before any
  // byte, moved over the file, then mode 0600. Throws std::system_error when the file system
  // refuses; the previous file then stays as it was.
  boost::asio::awaitable<void> SaveAsync(const platform::crypto::Certificate& certificate,
                                         platform::async::CancellationToken cancellation);

  // Whether the certificate expires at most CertificateRenewalThreshold after `now`.
  bool ShouldRenew(const platform::crypto::Certificate& certificate,
                   platform::DateTimeOffset now) const;

 private:
  const host::ResolvedWorkerOptions& options_;
  platform::logging::Logger logger_;
};

}  // namespace tallwick::worker::security
