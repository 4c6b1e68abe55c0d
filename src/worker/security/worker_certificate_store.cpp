/*
 * Stores the worker's client certificate as a PKCS#12 file at the configured path, protected when
 * a protection key is set. TryLoad treats a missing, expired, unparsable or unreadable file as
 * absent and logs why, but permission errors propagate. SaveAsync refuses a certificate without
 * its private key before it writes. ShouldRenew and RemainingLifetime compare the certificate's
 * NotAfter with a given time.
 */
#include "worker/security/worker_certificate_store.h"

#include <cerrno>
#include <system_error>

#include "models/cert_helpers.h"
#include "platform/core/errors.h"
#include "platform/core/file_io.h"
#include "platform/crypto/pkcs12.h"
#include "worker/host/worker_options.h"

namespace tallwick::worker::security {

using platform::crypto::Certificate;

namespace {

// A refused permission is a configuration fault, not a damaged file.
bool IsPermissionError(const std::system_error& error) {
  return error.code() == std::errc::permission_denied ||
         error.code() == std::errc::operation_not_permitted;
}

}  // namespace

// Subtracts tick counts, so the result is negative after expiry; a NotAfter one hour past `now`
// gives +1 h.
platform::TimeSpan RemainingLifetime(const Certificate& certificate, platform::DateTimeOffset now) {
  return platform::TimeSpan::FromTicks(certificate.NotAfter().UtcTicks() - now.UtcTicks());
}

WorkerCertificateStore::WorkerCertificateStore(const host::ResolvedWorkerOptions& options,
                                               platform::logging::Logger logger)
    : options_(options), logger_(std::move(logger)) {}

std::optional<Certificate> WorkerCertificateStore::TryLoad() const {
  const std::filesystem::path path = options_.ClientCertificatePath;
  std::error_code missing;
  // The error_code overload makes a failure to check existence count as missing instead of
  // throwing.
  if (!std::filesystem::exists(path, missing)) return std::nullopt;
  try {
    const std::string bytes = platform::ReadFileBytes(path);
    Certificate certificate = models::CertHelpers::LoadPkcs12(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        options_.ClientCertificateProtectionKey);
    // This uses the system clock rather than an injected one, and the comparison is strict, so a
    // certificate exactly at NotAfter is ignored.
    if (platform::DateTimeOffset::UtcNow() < certificate.NotAfter()) return certificate;
    logger_.LogWarning("Worker certificate at {Path} is expired (NotAfter={NotAfter}); ignoring.",
                       options_.ClientCertificatePath, certificate.NotAfter());
    return std::nullopt;
  } catch (const platform::CryptoError& e) {
    logger_.LogError(e, "Worker certificate at {Path} could not be parsed; treating as missing.",
                     options_.ClientCertificatePath);
  } catch (const std::system_error& e) {
    // Permission errors are rethrown so a misconfigured file surfaces instead of being treated as
    // missing.
    if (IsPermissionError(e)) throw;
    logger_.LogError(e, "Worker certificate at {Path} could not be read; treating as missing.",
                     options_.ClientCertificatePath);
  }
  return std::nullopt;
}

boost::asio::awaitable<void> WorkerCertificateStore::SaveAsync(
    const Certificate& certificate, platform::async::CancellationToken cancellation) {
  if (!certificate.HasPrivateKey()) {
    throw platform::InvalidOperationError("Cannot persist a certificate without its private key.");
  }
  // Cancellation is checked only here; once past this point the container is written in full.
  cancellation.ThrowIfCancellationRequested();
  const std::optional<std::string>& key = options_.ClientCertificateProtectionKey;
  // An empty key is handled like an unset one, and the container is written unprotected.
  const bool protect = key && !key->empty();
  if (!protect) {
    logger_.LogWarning(
        "Persisting worker certificate at {Path} without a protection key. Set "
        "Worker:ClientCertificateProtectionKey in production.",
        options_.ClientCertificatePath);
  }
  const platform::crypto::Bytes container = platform::crypto::WritePkcs12(
      certificate, protect ? std::optional<std::string_view>(*key) : std::nullopt);
  platform::WriteFileAtomically(
      options_.ClientCertificatePath,
      std::string_view(reinterpret_cast<const char*>(container.data()), container.size()));
  co_return;
}

bool WorkerCertificateStore::ShouldRenew(const Certificate& certificate,
                                         platform::DateTimeOffset now) const {
  // The bound is inclusive: with a 7-day threshold and exactly 7 days left, renewal is due.
  return RemainingLifetime(certificate, now) <= options_.CertificateRenewalThreshold;
}

}  // namespace tallwick::worker::security
