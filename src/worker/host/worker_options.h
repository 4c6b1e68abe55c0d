#pragma once

// The "Worker" configuration section: the mutable WorkerOptions it is bound to, and the immutable
// ResolvedWorkerOptions that provisioning resolution makes from it once per process.

#include <optional>
#include <string>
#include <vector>

#include "models/enums.h"
#include "platform/core/guid.h"
#include "platform/core/time_span.h"
#include "platform/net/uri.h"

namespace tallwick::platform::config {
class ConfigurationSection;
}

namespace tallwick::worker::host {

using models::NodeRoleModel;
using platform::Guid;
using platform::TimeSpan;

// The query-string keys whose values the access log redacts unless configured otherwise.
const std::vector<std::string>& DefaultRedactedQueryStringKeys();

// The worker's configuration as bound from the "Worker" section; every member starts at its
// default. Only provisioning resolution and the identity store read it.
struct WorkerOptions {
  std::string ControllerBaseUrl = "https://127.0.0.1:7001";
  std::optional<std::string> JoinToken;  // a secret; no built-in value
  std::string WorkerName = DefaultWorkerName();
  Guid RegionId;
  std::string RegionCode;
  std::string Pool = "default";
  NodeRoleModel Roles = NodeRoleModel::FrontendWorker;
  TimeSpan GenerationPollInterval = TimeSpan::FromSeconds(60);
  std::string ClientCertificatePath = "data/worker-cert.pfx";
  std::optional<std::string> ClientCertificateProtectionKey;  // a secret
  std::optional<std::string> ControllerCaThumbprint;
  std::optional<std::string> ControllerCaPem;
  TimeSpan CertificateRenewalThreshold = TimeSpan::FromDays(30);
  TimeSpan CertificateRenewalPollInterval = TimeSpan::FromHours(1);
  TimeSpan CertificateRenewalWarnThreshold = TimeSpan::FromDays(14);
  TimeSpan CertificateRenewalErrorThreshold = TimeSpan::FromDays(7);
  std::optional<std::string> JoinBundle;
  std::optional<std::string> JoinBundlePath;
  std::string WorkerIdentityPath = "data/worker-identity.json";
  std::vector<std::string> RedactedQueryStringKeys = DefaultRedactedQueryStringKeys();

  // The machine's host name, up to its first '.'.
  static std::string DefaultWorkerName();
};

// Binds the "Worker" section onto options. Keys match without regard to case; keys not listed
// are ignored. A value that cannot be converted throws platform::config::ConversionError (an
// InvalidOperationError): "Failed to convert configuration value '{value}' at '{path}' to type
// '{type}'.", and binding stops there.
void BindWorkerOptions(const platform::config::ConfigurationSection& section,
                       WorkerOptions& options);

// The immutable configuration after provisioning; made once per process by
// WorkerBootstrapResolver::BuildResolvedOptions.
class ResolvedWorkerOptions {
 public:
  ResolvedWorkerOptions(platform::net::Uri controller_base_url, const WorkerOptions& options);

  const platform::net::Uri ControllerBaseUrl;
  const std::optional<std::string> JoinToken;
  const std::string WorkerName;
  const Guid RegionId;
  const std::string RegionCode;
  const std::string Pool;
  const NodeRoleModel Roles;
  const TimeSpan GenerationPollInterval;
  const std::string ClientCertificatePath;
  const std::optional<std::string> ClientCertificateProtectionKey;
  const std::optional<std::string> ControllerCaThumbprint;
  const std::optional<std::string> ControllerCaPem;
  const TimeSpan CertificateRenewalThreshold;
  const TimeSpan CertificateRenewalPollInterval;
  const TimeSpan CertificateRenewalWarnThreshold;
  const TimeSpan CertificateRenewalErrorThreshold;
  const std::string WorkerIdentityPath;
  const std::vector<std::string> RedactedQueryStringKeys;

  // Every field by name with its value, for diagnostics; never shows JoinToken or
  // ClientCertificateProtectionKey.
  std::string ToString() const;
};

}  // namespace tallwick::worker::host
