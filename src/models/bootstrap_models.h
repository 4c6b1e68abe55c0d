/*
 * Plain data types for a worker's bootstrap, which together form a tree. WorkerBootstrapModel
 * holds sites and certificate bundles. Each SiteModel holds its routes, clusters, WAF rules and
 * upstream authorities, and each ClusterModel holds its destinations. Records refer to one another
 * only through Guid fields such as SiteId and ClusterId, not through pointers. The initializers
 * are the values a member keeps when the JSON leaves it out. WafRuleModel is the only type here
 * with an equality operator.
 */
#pragma once

// The bootstrap: the controller's complete desired state for one worker (GET /worker/bootstrap).
// Members are in declaration order, which is also their JSON order; a member that the JSON omits
// keeps the default given here. The worker only reads these types.

#include <cstdint>
#include <optional>

#include "models/enums.h"
#include "models/model_types.h"

namespace tallwick::models {

struct RouteModel {
  Guid RouteId;
  Guid SiteId;
  Guid ClusterId;
  // The default template is a single catch-all parameter, which takes the rest of the path.
  Text MatchPath = std::string("/{**catch-all}");
  List<std::string> Hosts = EmptyList<std::string>();
  std::int32_t Order = 0;
  bool IsEnabled = true;
};

struct DestinationModel {
  Guid DestinationId;
  Text Address = std::string();
  bool IsEnabled = true;
  std::int32_t Weight = 100;
};

// Declared inline constexpr with static storage so that it can be named as the template argument
// of DefaultedText below.
inline constexpr std::string_view kDefaultLoadBalancingPolicy = "PowerOfTwoChoices";

struct ClusterModel {
  Guid ClusterId;
  Guid SiteId;
  Text Name = std::string();
  DefaultedText<kDefaultLoadBalancingPolicy> LoadBalancingPolicy;
  List<DestinationModel> Destinations = EmptyList<DestinationModel>();
};

struct WafRuleModel {
  Guid RuleId;
  Text Name = std::string();
  std::int32_t Order = 0;
  bool IsEnabled = true;
  // A rule with no action given drops the request rather than allowing it.
  WafActionModel Action = WafActionModel::Drop;
  List<std::string> SourceCidrs;
  List<std::string> Methods;
  Text PathPattern;
  Text HeaderName;
  Text HeaderValuePattern;
  std::optional<std::int64_t> MaxBodyBytes;

  // The defaulted operator compares every member in declaration order, optional ones included. Two
  // rules are therefore equal only if all fields match.
  friend bool operator==(const WafRuleModel&, const WafRuleModel&) = default;
};

struct UpstreamCaModel {
  Guid UpstreamCaId;
  Guid SiteId;
  Text Pem = std::string();
  Text Subject = std::string();
  Text ThumbprintSha256 = std::string();
  DateTimeOffset NotBefore;
  DateTimeOffset NotAfter;
  DateTimeOffset CreatedAt;
};

struct SiteModel {
  Guid SiteId;
  Guid OrganizationId;
  Text DisplayName = std::string();
  List<std::string> HostNames = EmptyList<std::string>();
  ResourceStatusModel Status = ResourceStatusModel::Enabled;
  std::int64_t ConfigGeneration = 0;
  List<RouteModel> Routes = EmptyList<RouteModel>();
  List<ClusterModel> Clusters = EmptyList<ClusterModel>();
  std::optional<Guid> RegionId;
  Text RegionCode;
  Text AcmeDirectoryUrl;
  Text AcmeAccountEmail;
  // A bit set: ToString in enums.cpp lists the flags that are set by name, for example 5 as
  // "RequireHttps, EnableHttp2".
  SiteFeatures Features = SiteFeatures::None;
  std::optional<std::int32_t> ActivityTimeoutSeconds;
  List<WafRuleModel> WafRules = EmptyList<WafRuleModel>();
  List<UpstreamCaModel> UpstreamCertificateAuthorities = EmptyList<UpstreamCaModel>();
};

struct CertificateBundleModel {
  Guid CertificateId;
  Guid CertificateVersionId;
  List<std::string> HostNames = EmptyList<std::string>();
  Text LeafCertificatePem = std::string();
  Text ChainPem;
  Text PrivateKeyPem = std::string();
  DateTimeOffset NotAfter;
};

struct TelemetrySettingsModel {
  bool EnableWorkerForwarding = false;
};

struct WorkerBootstrapModel {
  Guid WorkerId;
  Guid RegionId;
  Text RegionCode = std::string();
  Text Pool = std::string();
  // The bootstrap carries three separate generation counters, and each site carries its own
  // ConfigGeneration as well.
  std::int64_t ConfigGeneration = 0;
  std::int64_t CertificateGeneration = 0;
  std::int64_t TelemetryGeneration = 0;
  List<SiteModel> Sites = EmptyList<SiteModel>();
  List<CertificateBundleModel> Certificates = EmptyList<CertificateBundleModel>();
  // Null counts as forwarding off.
  std::optional<TelemetrySettingsModel> Telemetry = TelemetrySettingsModel{};
};

}  // namespace tallwick::models
