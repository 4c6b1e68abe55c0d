/*
 * Obtains and keeps the worker's client certificate. EnsureEnrolledAsync hydrates the controller
 * trust, then reuses the certificate held in memory or stored on disk, and otherwise joins by
 * posting a fresh signing request to "/worker/join". RenewIfNeededAsync posts a new signing
 * request to "/worker/renew-certificate". Both paths go through PersistIssuedLeafAsync, which
 * pairs the returned leaf with the locally generated key and saves it before SetCurrent publishes
 * it. enrollment_lock_ serializes enrollment and renewal, while current_ is swapped atomically so
 * TLS handshakes can read it without the lock.
 */
#include "worker/security/worker_enrollment_service.h"

#include <vector>

#include "models/enrollment_models.h"
#include "models/json/app_json_serializer_context.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/http/client/http_client.h"
#include "worker/host/worker_bootstrap_resolver.h"
#include "worker/host/worker_options.h"
#include "worker/host/worker_telemetry.h"
#include "worker/security/ca_trust_store.h"
#include "worker/security/certificate_signing_request_builder.h"
#include "worker/security/worker_certificate_store.h"
#include "worker/security/worker_identity_store.h"

namespace tallwick::worker::security {

namespace client = platform::http::client;
using host::WorkerTelemetry;
using models::AppJsonSerializerContext;
using platform::async::CancellationToken;
using platform::crypto::Certificate;

namespace {

// POSTs `body` as JSON to `path` and reads the answer of a successful status. The JSON literal
// null is refused with `empty_answer`.
template <class Response, class Request>
boost::asio::awaitable<Response> ExchangeAsync(client::HttpClient& client, const char* path,
                                               const Request& body, const char* empty_answer,
                                               CancellationToken cancellation) {
  client::HttpClientRequest request;
  request.method = "POST";
  request.uri = path;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = std::make_unique<client::StringBodySource>(
      AppJsonSerializerContext::Default().Serialize(body));
  client::HttpClientResponse response = co_await client.SendAsync(std::move(request), cancellation);
  // A non-success status throws here, before the body is read, so an error body is never parsed as
  // a Response.
  client::EnsureSuccessStatusCode(response.StatusCode(), response.Reason());
  const std::string text = co_await response.ReadBodyToEndAsync();
  std::optional<Response> answer = AppJsonSerializerContext::Default().Deserialize<Response>(text);
  if (!answer) throw platform::InvalidOperationError(empty_answer);
  co_return std::move(*answer);
}

}  // namespace

// The switch has no default, so a value cast from an integer outside the three members falls
// through to "Unknown".
const char* ToString(EnrollmentOutcome outcome) noexcept {
  switch (outcome) {
    case EnrollmentOutcome::ReusedExisting:
      return "ReusedExisting";
    case EnrollmentOutcome::Issued:
      return "Issued";
    case EnrollmentOutcome::Renewed:
      return "Renewed";
  }
  return "Unknown";
}

WorkerEnrollmentService::WorkerEnrollmentService(const host::ResolvedWorkerOptions& options,
                                                 WorkerCertificateStore& certificate_store,
                                                 CaTrustStore& trust_store,
                                                 WorkerIdentityStore& identity_store,
                                                 const platform::Clock& clock,
                                                 platform::logging::Logger logger)
    : options_(options),
      certificate_store_(certificate_store),
      trust_store_(trust_store),
      identity_store_(identity_store),
      clock_(clock),
      logger_(std::move(logger)) {}

CertificateSigningRequest WorkerEnrollmentService::NewSigningRequest() const {
  // The worker name is used both as the subject and as the only DNS name, so the issued leaf names
  // exactly that host.
  const std::vector<std::string> dns_names{options_.WorkerName};
  return CertificateSigningRequestBuilder::Build(options_.WorkerName, dns_names);
}

void WorkerEnrollmentService::SetCurrent(Certificate certificate) {
  // The pointer is stored atomically, so a concurrent Current() sees either the old certificate or
  // the new one, never a mix. A reader still holding the old pointer keeps that certificate alive.
  current_.store(std::make_shared<const Certificate>(std::move(certificate)));
}

boost::asio::awaitable<EnrollmentResult> WorkerEnrollmentService::EnsureEnrolledAsync(
    client::HttpClient& client, CancellationToken cancellation) {
  // `held` keeps the lock until the coroutine finishes, so an enrollment and a renewal never
  // overlap and no two joins can run at once.
  const auto held = co_await enrollment_lock_.AcquireAsync(cancellation);
  // Hydration runs only once; later calls skip it.
  if (!trust_store_.IsHydrated()) co_await trust_store_.HydrateAsync(client, cancellation);

  std::optional<Certificate> existing;
  // The in-memory certificate takes precedence, so a repeated call never reads the file. The store
  // is consulted only when nothing is held. An absent, expired or unreadable file yields nullopt,
  // which leads to a join.
  if (const auto current = Current()) {
    existing = *current;
  } else {
    existing = certificate_store_.TryLoad();
  }
  if (existing) {
    // A certificate loaded from disk becomes visible to handshakes only once it is published here.
    SetCurrent(*existing);
    co_return EnrollmentResult{std::move(*existing), EnrollmentOutcome::ReusedExisting};
  }
  Certificate issued = co_await IssueViaJoinAsync(client, cancellation);
  SetCurrent(issued);
  host::WorkerTelemetry::Instance().EnrollmentIssued.Add(1);
  co_return EnrollmentResult{std::move(issued), EnrollmentOutcome::Issued};
}

boost::asio::awaitable<std::optional<EnrollmentResult>> WorkerEnrollmentService::RenewIfNeededAsync(
    client::HttpClient& client, CancellationToken cancellation) {
  // This check runs before the lock is taken, so calling it before enrollment fails at once.
  if (!Current()) {
    throw platform::InvalidOperationError(
        "Renewal called with no current certificate. Run EnsureEnrolledAsync first.");
  }
  // This is the fast path: a certificate outside the threshold returns without waiting on the
  // lock.
  if (!certificate_store_.ShouldRenew(*Current(), clock_.UtcNow())) co_return std::nullopt;

  const auto held = co_await enrollment_lock_.AcquireAsync(cancellation);
  // Another caller may have renewed it while this one waited.
  if (const auto current = Current();
      current && !certificate_store_.ShouldRenew(*current, clock_.UtcNow())) {
    co_return std::nullopt;
  }
  // The request goes through the mutual-TLS client, so the controller authenticates the renewal by
  // the current certificate.
  Certificate renewed = co_await RenewViaMtlsAsync(client, cancellation);
  SetCurrent(renewed);
  host::WorkerTelemetry::Instance().EnrollmentRenewed.Add(1);
  co_return EnrollmentResult{std::move(renewed), EnrollmentOutcome::Renewed};
}

boost::asio::awaitable<Certificate> WorkerEnrollmentService::IssueViaJoinAsync(
    client::HttpClient& client, CancellationToken cancellation) {
  // A missing or whitespace-only token stops the join before any key is generated or any request
  // is sent.
  if (platform::IsBlank(options_.JoinToken)) {
    throw platform::InvalidOperationError("No join token configured; worker cannot enroll.");
  }
  const CertificateSigningRequest csr = NewSigningRequest();

  models::WorkerJoinWithCsrRequestModel body;
  body.JoinToken = options_.JoinToken;
  body.WorkerName = options_.WorkerName;
  body.Roles = options_.Roles;
  body.CertificateSigningRequestPem = csr.Pem;
  const auto joined = co_await ExchangeAsync<models::WorkerJoinWithCsrResponseModel>(
      client, "/worker/join", body, "Controller join response was empty.", cancellation);

  // The certificate is saved before the identity sidecar. If the sidecar write throws, the saved
  // certificate is still reused on the next start instead of joining again.
  Certificate certificate =
      co_await PersistIssuedLeafAsync(joined.LeafCertificatePem, csr.Key, cancellation);

  WorkerIdentityModel identity;
  identity.ControllerUrl = options_.ControllerBaseUrl.ToString();
  // An absent thumbprint or CA PEM is recorded as an empty string.
  identity.CaThumbprintSha256 = trust_store_.EffectiveThumbprint().value_or("");
  identity.CaPem = options_.ControllerCaPem.value_or("");
  identity.WorkerId = joined.WorkerId;
  identity.RegionId = options_.RegionId;
  identity.RegionCode = options_.RegionCode;
  identity.Pool = options_.Pool;
  identity.EnrolledAt = clock_.UtcNow().ToUniversalTime();
  co_await identity_store_.SaveAsync(&identity, cancellation);

  logger_.LogInformation(
      "Enrolled worker {WorkerId} with leaf cert thumbprint {Thumbprint} (expires {NotAfter}).",
      joined.WorkerId, certificate.Thumbprint(), joined.NotAfter);
  co_return certificate;
}

boost::asio::awaitable<Certificate> WorkerEnrollmentService::RenewViaMtlsAsync(
    client::HttpClient& client, CancellationToken cancellation) {
  const CertificateSigningRequest csr = NewSigningRequest();
  models::WorkerRenewCertificateRequestModel body;
  body.CertificateSigningRequestPem = csr.Pem;
  const auto renewed = co_await ExchangeAsync<models::WorkerRenewCertificateResponseModel>(
      client, "/worker/renew-certificate", body, "Controller renewal response was empty.",
      cancellation);

  Certificate certificate =
      co_await PersistIssuedLeafAsync(renewed.LeafCertificatePem, csr.Key, cancellation);
  logger_.LogInformation(
      "Renewed worker certificate via mTLS (thumbprint {Thumbprint}, expires {NotAfter}); old "
      "cert will self-revoke on next controller call.",
      certificate.Thumbprint(), renewed.NotAfter);
  co_return certificate;
}

boost::asio::awaitable<Certificate> WorkerEnrollmentService::PersistIssuedLeafAsync(
    const std::optional<std::string>& leaf_pem, const platform::crypto::PrivateKey& key,
    CancellationToken cancellation) {
  // An absent leaf PEM is passed as empty text; there is no separate check for it. The private key
  // always comes from the local signing request and never from the controller.
  const Certificate leaf = Certificate::FromPem(leaf_pem.value_or(""));
  Certificate with_key = leaf.WithPrivateKey(key);
  // The save completes before the caller publishes the certificate, so a restart after this point
  // finds it on disk.
  co_await certificate_store_.SaveAsync(with_key, cancellation);
  co_return with_key;
}

}  // namespace tallwick::worker::security
