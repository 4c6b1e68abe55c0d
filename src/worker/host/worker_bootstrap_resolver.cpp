/*
 * Resolves where the worker gets its controller settings, then freezes the result. Resolve works
 * on a copy of the bound options and lays at most one source over it: the identity sidecar when it
 * loads with a controller URL, else a join bundle given inline or by file. When neither applies,
 * the configured section must name a controller itself. On every path BuildResolvedOptions then
 * demands an absolute controller URI and builds the immutable options from the copy, so the bound
 * options stay unchanged.
 */
#include "worker/host/worker_bootstrap_resolver.h"

#include <filesystem>

#include "models/join_bundle.h"
#include "platform/core/errors.h"
#include "platform/core/file_io.h"
#include "platform/core/text.h"
#include "worker/security/worker_identity_store.h"

namespace tallwick::worker::host {
// Keeps references to the options, identity store and clock, so all three must outlive the
// resolver; only the logger is owned.
WorkerBootstrapResolver::WorkerBootstrapResolver(
    const WorkerOptions& options, const security::WorkerIdentityStore& identity_store,
    const platform::Clock& clock, platform::logging::Logger logger)
    : options_(options),
      identity_store_(identity_store),
      clock_(clock),
      logger_(std::move(logger)) {}

std::shared_ptr<const ResolvedWorkerOptions> WorkerBootstrapResolver::Resolve() const {
  WorkerOptions working = CloneOptions(options_);
  // Short-circuit order: a join bundle is read only when no usable sidecar exists, and the
  // fallback check runs only when neither source applied.
  if (!TryApplyFromIdentitySidecar(working) && !TryApplyFromJoinBundle(working)) {
    EnsureAppsettingsFallbackPresent(working);
  }
  return BuildResolvedOptions(working);
}

WorkerOptions WorkerBootstrapResolver::CloneOptions(const WorkerOptions& options) {
  return options;  // every member is a value, the key list included
}

bool WorkerBootstrapResolver::TryApplyFromIdentitySidecar(WorkerOptions& options) const {
  const auto identity = identity_store_.TryLoad();
  // A sidecar without a controller URL counts as no sidecar, which lets a join bundle take over.
  if (!identity || platform::IsBlank(identity->ControllerUrl)) return false;
  options.ControllerBaseUrl = *identity->ControllerUrl;
  if (!platform::IsBlank(identity->CaThumbprintSha256))
    options.ControllerCaThumbprint = identity->CaThumbprintSha256;
  if (!platform::IsBlank(identity->CaPem)) options.ControllerCaPem = identity->CaPem;
  // Each remaining field overrides only when the sidecar has it, so a sidecar without a pool keeps
  // the configured one.
  if (!identity->RegionId.IsEmpty()) options.RegionId = identity->RegionId;
  if (!platform::IsBlank(identity->RegionCode)) options.RegionCode = *identity->RegionCode;
  if (!platform::IsBlank(identity->Pool)) options.Pool = *identity->Pool;
  logger_.LogInformation("Loaded worker identity from {Path}; controller={Url}.",
                         options.WorkerIdentityPath, *identity->ControllerUrl);
  return true;
}

bool WorkerBootstrapResolver::TryApplyFromJoinBundle(WorkerOptions& options) const {
  std::optional<std::string> text;
  // An inline bundle wins over a path. A path whose file does not exist, or whose existence check
  // fails, means no bundle rather than an error.
  if (!platform::IsBlank(options.JoinBundle)) {
    text = options.JoinBundle;
  } else if (!platform::IsBlank(options.JoinBundlePath)) {
    std::error_code ec;
    if (std::filesystem::exists(*options.JoinBundlePath, ec)) {
      text = std::string(platform::TrimWhiteSpace(platform::ReadTextFile(*options.JoinBundlePath)));
    }
  }
  if (platform::IsBlank(text)) return false;

  const auto decoded = models::WorkerJoinBundle::TryDecode(*text);
  // Once a bundle is present, a bad one stops start-up instead of falling back to the
  // configuration.
  if (!decoded.Bundle()) {
    throw platform::InvalidOperationError("Worker join bundle is malformed (" + *decoded.Error() +
                                          "); provide a fresh bundle from the controller.");
  }
  const models::WorkerJoinBundleModel& bundle = *decoded.Bundle();
  // A bundle whose expiry equals the current time is already treated as expired.
  if (bundle.Exp <= clock_.UtcNow()) {
    throw platform::InvalidOperationError("Worker join bundle expired at " +
                                          bundle.Exp.ToRoundTripString() +
                                          "; request a fresh one.");
  }
  // Unlike the sidecar, the bundle sets the URL unconditionally: a bundle without one leaves it
  // empty, which BuildResolvedOptions then rejects.
  options.ControllerBaseUrl = bundle.Url.value_or("");
  options.JoinToken = bundle.Token;
  options.ControllerCaThumbprint = bundle.Ca.value_or("");  // a blank pin clears a configured one
  if (!platform::IsBlank(bundle.CaPem)) options.ControllerCaPem = bundle.CaPem;
  if (!bundle.RegionId.IsEmpty()) options.RegionId = bundle.RegionId;
  if (!platform::IsBlank(bundle.RegionCode)) options.RegionCode = *bundle.RegionCode;
  if (!platform::IsBlank(bundle.Pool)) options.Pool = *bundle.Pool;
  logger_.LogInformation(
      "Loaded join bundle (controller={Url}, exp={Exp:o}). Will enroll and persist identity "
      "sidecar.",
      options.ControllerBaseUrl, bundle.Exp);
  return true;
}

void WorkerBootstrapResolver::EnsureAppsettingsFallbackPresent(const WorkerOptions& options) const {
  // Only an explicitly blank value fails here, since WorkerOptions gives the URL a default.
  if (platform::IsBlank(options.ControllerBaseUrl)) {
    throw platform::InvalidOperationError(
        "Worker has no provisioning source: no identity sidecar at '" + options.WorkerIdentityPath +
        "', no join bundle at '" + options.JoinBundlePath.value_or("") +
        "' (or via Worker__JoinBundle env var), and Worker:ControllerBaseUrl is not configured. "
        "Either run `dpkg-reconfigure tallwick-worker` to paste a bundle, or set "
        "Worker__ControllerBaseUrl + Worker__JoinToken in /opt/tallwick/worker/environment.");
  }
  logger_.LogInformation(
      "No identity sidecar or join bundle present; using Worker: config section "
      "(controller={Url}).",
      options.ControllerBaseUrl);
}

std::shared_ptr<const ResolvedWorkerOptions> WorkerBootstrapResolver::BuildResolvedOptions(
    const WorkerOptions& options) {
  if (platform::IsBlank(options.ControllerBaseUrl)) {
    throw platform::InvalidOperationError(
        "ControllerBaseUrl is required but unset after provisioning resolution.");
  }
  // Trimmed before parsing, so surrounding whitespace in the configured value is accepted.
  auto uri =
      platform::net::Uri::TryCreateAbsolute(platform::TrimWhiteSpace(options.ControllerBaseUrl));
  if (!uri) {
    throw platform::InvalidOperationError("ControllerBaseUrl '" + options.ControllerBaseUrl +
                                          "' is not a valid absolute URI.");
  }
  return std::make_shared<const ResolvedWorkerOptions>(std::move(*uri), options);
}

}  // namespace tallwick::worker::host
