/*
 * Specializes JsonMembers for the controller's wire types of the bootstrap, sync, enrollment and
 * access-log models, and kEnumTypeName for six enum types. Each table gives a compile-time type
 * name and a tuple of Member entries. Each entry pairs a JSON member name with a pointer to the
 * C++ data member, so one pass over the tuple reaches every member together with its name. The
 * names are spelled as declared, in PascalCase. The JsonProfile in use decides whether they are
 * written with a lowered first letter and whether they are matched without regard to case.
 */
#pragma once

// Member tables of the controller's wire types, in declaration (= JSON) order. Internal to the
// serializers; include only from .cpp files.

#include "models/access_log_models.h"
#include "models/bootstrap_models.h"
#include "models/enrollment_models.h"
#include "models/json/json_mapping.h"
#include "models/sync_models.h"

namespace tallwick::models::json_mapping {

// Each enum gets its name as a constant string_view, spelled exactly like the C++ type. A renamed
// enum keeps its old spelling here until this literal is changed too.
template <>
inline constexpr std::string_view kEnumTypeName<ResourceStatusModel> = "ResourceStatusModel";
template <>
inline constexpr std::string_view kEnumTypeName<SiteFeatures> = "SiteFeatures";
template <>
inline constexpr std::string_view kEnumTypeName<WafActionModel> = "WafActionModel";
// WorkerStatusModel is the type of WorkerStatusUpdateModel::Status, whose default is
// WorkerStatusModel::Unknown.
template <>
inline constexpr std::string_view kEnumTypeName<WorkerStatusModel> = "WorkerStatusModel";
// NotificationEventTypeModel is the type of NotificationHintModel::EventType, which defaults to
// SiteConfigUpdated.
template <>
inline constexpr std::string_view kEnumTypeName<NotificationEventTypeModel> =
    "NotificationEventTypeModel";
template <>
inline constexpr std::string_view kEnumTypeName<NodeRoleModel> = "NodeRoleModel";

// ---- the bootstrap graph ----

template <>
struct JsonMembers<RouteModel> {
  // kTypeName repeats the struct's own name as text. Nothing checks it against the type, so it
  // must be edited by hand when the struct is renamed.
  static constexpr std::string_view kTypeName = "RouteModel";
  // Each literal is the only link between a wire name and its member. Renaming RouteModel::RouteId
  // without changing "RouteId" keeps the old wire name. Under the Controller profile "RouteId" is
  // written as is and matched with case. Under the Hub profile it is written "routeId" and also
  // matches "ROUTEID".
  static constexpr auto kMembers = std::make_tuple(
      Member("RouteId", &RouteModel::RouteId), Member("SiteId", &RouteModel::SiteId),
      Member("ClusterId", &RouteModel::ClusterId), Member("MatchPath", &RouteModel::MatchPath),
      Member("Hosts", &RouteModel::Hosts), Member("Order", &RouteModel::Order),
      Member("IsEnabled", &RouteModel::IsEnabled));
};

template <>
struct JsonMembers<DestinationModel> {
  static constexpr std::string_view kTypeName = "DestinationModel";
  // The tuple's element order is the order in which the members are written. Moving an entry
  // reorders the JSON output, with Address still following DestinationId unless moved.
  static constexpr auto kMembers =
      std::make_tuple(Member("DestinationId", &DestinationModel::DestinationId),
                      Member("Address", &DestinationModel::Address),
                      Member("IsEnabled", &DestinationModel::IsEnabled),
                      Member("Weight", &DestinationModel::Weight));
};

template <>
struct JsonMembers<ClusterModel> {
  static constexpr std::string_view kTypeName = "ClusterModel";
  // Destinations is a member of a nested type that has its own table above. This table only names
  // the member and does not list its elements' fields.
  static constexpr auto kMembers =
      std::make_tuple(Member("ClusterId", &ClusterModel::ClusterId),
                      Member("SiteId", &ClusterModel::SiteId), Member("Name", &ClusterModel::Name),
                      Member("LoadBalancingPolicy", &ClusterModel::LoadBalancingPolicy),
                      Member("Destinations", &ClusterModel::Destinations));
};

template <>
struct JsonMembers<WafRuleModel> {
  static constexpr std::string_view kTypeName = "WafRuleModel";
  // Action holds a WafActionModel, whose type name is given at the top of this file.
  static constexpr auto kMembers = std::make_tuple(
      Member("RuleId", &WafRuleModel::RuleId), Member("Name", &WafRuleModel::Name),
      Member("Order", &WafRuleModel::Order), Member("IsEnabled", &WafRuleModel::IsEnabled),
      Member("Action", &WafRuleModel::Action), Member("SourceCidrs", &WafRuleModel::SourceCidrs),
      Member("Methods", &WafRuleModel::Methods), Member("PathPattern", &WafRuleModel::PathPattern),
      Member("HeaderName", &WafRuleModel::HeaderName),
      Member("HeaderValuePattern", &WafRuleModel::HeaderValuePattern),
      Member("MaxBodyBytes", &WafRuleModel::MaxBodyBytes));
};

template <>
struct JsonMembers<UpstreamCaModel> {
  static constexpr std::string_view kTypeName = "UpstreamCaModel";
  // UpstreamCaModel carries three time members (NotBefore, NotAfter, CreatedAt). Each is mapped by
  // its name only, like every other entry.
  static constexpr auto kMembers = std::make_tuple(
      Member("UpstreamCaId", &UpstreamCaModel::UpstreamCaId),
      Member("SiteId", &UpstreamCaModel::SiteId), Member("Pem", &UpstreamCaModel::Pem),
      Member("Subject", &UpstreamCaModel::Subject),
      Member("ThumbprintSha256", &UpstreamCaModel::ThumbprintSha256),
      Member("NotBefore", &UpstreamCaModel::NotBefore),
      Member("NotAfter", &UpstreamCaModel::NotAfter),
      Member("CreatedAt", &UpstreamCaModel::CreatedAt));
};

template <>
struct JsonMembers<SiteModel> {
  static constexpr std::string_view kTypeName = "SiteModel";
  // With sixteen entries, SiteModel has the largest table here. Routes, Clusters, WafRules and
  // UpstreamCertificateAuthorities name members whose element types have tables of their own
  // above.
  static constexpr auto kMembers = std::make_tuple(
      Member("SiteId", &SiteModel::SiteId), Member("OrganizationId", &SiteModel::OrganizationId),
      Member("DisplayName", &SiteModel::DisplayName), Member("HostNames", &SiteModel::HostNames),
      Member("Status", &SiteModel::Status),
      Member("ConfigGeneration", &SiteModel::ConfigGeneration),
      Member("Routes", &SiteModel::Routes), Member("Clusters", &SiteModel::Clusters),
      Member("RegionId", &SiteModel::RegionId), Member("RegionCode", &SiteModel::RegionCode),
      Member("AcmeDirectoryUrl", &SiteModel::AcmeDirectoryUrl),
      Member("AcmeAccountEmail", &SiteModel::AcmeAccountEmail),
      Member("Features", &SiteModel::Features),
      Member("ActivityTimeoutSeconds", &SiteModel::ActivityTimeoutSeconds),
      Member("WafRules", &SiteModel::WafRules),
      Member("UpstreamCertificateAuthorities", &SiteModel::UpstreamCertificateAuthorities));
};

template <>
struct JsonMembers<CertificateBundleModel> {
  static constexpr std::string_view kTypeName = "CertificateBundleModel";
  // PrivateKeyPem is listed like any other member, so any code that walks this tuple handles the
  // key text along with the certificates.
  static constexpr auto kMembers =
      std::make_tuple(Member("CertificateId", &CertificateBundleModel::CertificateId),
                      Member("CertificateVersionId", &CertificateBundleModel::CertificateVersionId),
                      Member("HostNames", &CertificateBundleModel::HostNames),
                      Member("LeafCertificatePem", &CertificateBundleModel::LeafCertificatePem),
                      Member("ChainPem", &CertificateBundleModel::ChainPem),
                      Member("PrivateKeyPem", &CertificateBundleModel::PrivateKeyPem),
                      Member("NotAfter", &CertificateBundleModel::NotAfter));
};

template <>
struct JsonMembers<TelemetrySettingsModel> {
  static constexpr std::string_view kTypeName = "TelemetrySettingsModel";
  // A one-member type still uses make_tuple, so every table has the same shape, a tuple of Member
  // entries.
  static constexpr auto kMembers = std::make_tuple(
      Member("EnableWorkerForwarding", &TelemetrySettingsModel::EnableWorkerForwarding));
};

template <>
struct JsonMembers<WorkerBootstrapModel> {
  static constexpr std::string_view kTypeName = "WorkerBootstrapModel";
  // The three generation counters sit beside the Sites, Certificates and Telemetry members. The
  // same three names appear again in WorkerGenerationsModel.
  static constexpr auto kMembers =
      std::make_tuple(Member("WorkerId", &WorkerBootstrapModel::WorkerId),
                      Member("RegionId", &WorkerBootstrapModel::RegionId),
                      Member("RegionCode", &WorkerBootstrapModel::RegionCode),
                      Member("Pool", &WorkerBootstrapModel::Pool),
                      Member("ConfigGeneration", &WorkerBootstrapModel::ConfigGeneration),
                      Member("CertificateGeneration", &WorkerBootstrapModel::CertificateGeneration),
                      Member("TelemetryGeneration", &WorkerBootstrapModel::TelemetryGeneration),
                      Member("Sites", &WorkerBootstrapModel::Sites),
                      Member("Certificates", &WorkerBootstrapModel::Certificates),
                      Member("Telemetry", &WorkerBootstrapModel::Telemetry));
};

// ---- synchronisation ----

template <>
struct JsonMembers<WorkerGenerationsModel> {
  static constexpr std::string_view kTypeName = "WorkerGenerationsModel";
  // All three members are std::int64_t and start at 0. The names match those in
  // WorkerBootstrapModel, so both types spell the counters the same way on the wire.
  static constexpr auto kMembers = std::make_tuple(
      Member("ConfigGeneration", &WorkerGenerationsModel::ConfigGeneration),
      Member("CertificateGeneration", &WorkerGenerationsModel::CertificateGeneration),
      Member("TelemetryGeneration", &WorkerGenerationsModel::TelemetryGeneration));
};

template <>
struct JsonMembers<WorkerStatusUpdateModel> {
  static constexpr std::string_view kTypeName = "WorkerStatusUpdateModel";
  // LastError is Text, a std::optional<std::string>. A JSON null leaves it without a value instead
  // of holding an empty string.
  static constexpr auto kMembers = std::make_tuple(
      Member("WorkerId", &WorkerStatusUpdateModel::WorkerId),
      Member("Status", &WorkerStatusUpdateModel::Status),
      Member("AppliedConfigGeneration", &WorkerStatusUpdateModel::AppliedConfigGeneration),
      Member("AppliedCertificateGeneration",
             &WorkerStatusUpdateModel::AppliedCertificateGeneration),
      Member("LastError", &WorkerStatusUpdateModel::LastError));
};

template <>
struct JsonMembers<NotificationHintModel> {
  static constexpr std::string_view kTypeName = "NotificationHintModel";
  // SiteId and CertificateId are std::optional<Guid> and may stay empty. SchemaVersion is
  // std::int32_t and Generation is std::int64_t, both starting at 0.
  static constexpr auto kMembers =
      std::make_tuple(Member("SchemaVersion", &NotificationHintModel::SchemaVersion),
                      Member("EventType", &NotificationHintModel::EventType),
                      Member("SiteId", &NotificationHintModel::SiteId),
                      Member("CertificateId", &NotificationHintModel::CertificateId),
                      Member("Generation", &NotificationHintModel::Generation));
};

// ---- enrollment ----

template <>
struct JsonMembers<WorkerJoinWithCsrRequestModel> {
  static constexpr std::string_view kTypeName = "WorkerJoinWithCsrRequestModel";
  // This table has the same first three entries, in the same order, as WorkerJoinRequestModel.
  // CertificateSigningRequestPem is added as the last entry.
  static constexpr auto kMembers =
      std::make_tuple(Member("JoinToken", &WorkerJoinWithCsrRequestModel::JoinToken),
                      Member("WorkerName", &WorkerJoinWithCsrRequestModel::WorkerName),
                      Member("Roles", &WorkerJoinWithCsrRequestModel::Roles),
                      Member("CertificateSigningRequestPem",
                             &WorkerJoinWithCsrRequestModel::CertificateSigningRequestPem));
};

template <>
struct JsonMembers<WorkerJoinWithCsrResponseModel> {
  static constexpr std::string_view kTypeName = "WorkerJoinWithCsrResponseModel";
  // Begins with the three names of WorkerJoinResponseModel and adds the certificate members
  // LeafCertificatePem, ChainPem and NotAfter.
  static constexpr auto kMembers = std::make_tuple(
      Member("WorkerId", &WorkerJoinWithCsrResponseModel::WorkerId),
      Member("WorkerName", &WorkerJoinWithCsrResponseModel::WorkerName),
      Member("Roles", &WorkerJoinWithCsrResponseModel::Roles),
      Member("LeafCertificatePem", &WorkerJoinWithCsrResponseModel::LeafCertificatePem),
      Member("ChainPem", &WorkerJoinWithCsrResponseModel::ChainPem),
      Member("NotAfter", &WorkerJoinWithCsrResponseModel::NotAfter));
};

template <>
struct JsonMembers<WorkerRenewCertificateRequestModel> {
  static constexpr std::string_view kTypeName = "WorkerRenewCertificateRequestModel";
  // The renewal request carries only the signing request. There is no token or worker name in this
  // body.
  static constexpr auto kMembers =
      std::make_tuple(Member("CertificateSigningRequestPem",
                             &WorkerRenewCertificateRequestModel::CertificateSigningRequestPem));
};

template <>
struct JsonMembers<WorkerRenewCertificateResponseModel> {
  static constexpr std::string_view kTypeName = "WorkerRenewCertificateResponseModel";
  // Echoes WorkerId and the same three certificate members as the join-with-CSR response, under
  // identical names.
  static constexpr auto kMembers = std::make_tuple(
      Member("WorkerId", &WorkerRenewCertificateResponseModel::WorkerId),
      Member("LeafCertificatePem", &WorkerRenewCertificateResponseModel::LeafCertificatePem),
      Member("ChainPem", &WorkerRenewCertificateResponseModel::ChainPem),
      Member("NotAfter", &WorkerRenewCertificateResponseModel::NotAfter));
};

template <>
struct JsonMembers<WorkerJoinRequestModel> {
  static constexpr std::string_view kTypeName = "WorkerJoinRequestModel";
  // Same names as the CSR join request without the CSR member. Changing "JoinToken" or "Roles"
  // here does not change the CSR variant's spelling, which has its own literals.
  static constexpr auto kMembers =
      std::make_tuple(Member("JoinToken", &WorkerJoinRequestModel::JoinToken),
                      Member("WorkerName", &WorkerJoinRequestModel::WorkerName),
                      Member("Roles", &WorkerJoinRequestModel::Roles));
};

template <>
struct JsonMembers<WorkerJoinResponseModel> {
  static constexpr std::string_view kTypeName = "WorkerJoinResponseModel";
  static constexpr auto kMembers =
      std::make_tuple(Member("WorkerId", &WorkerJoinResponseModel::WorkerId),
                      Member("WorkerName", &WorkerJoinResponseModel::WorkerName),
                      Member("Roles", &WorkerJoinResponseModel::Roles));
};

// ---- access log ----

template <>
struct JsonMembers<AccessLogWorker> {
  static constexpr std::string_view kTypeName = "AccessLogWorker";
  // AccessLogWorker and the next five tables describe sub-objects of AccessLogEntry. Each is
  // written as a nested JSON object under the entry's member name.
  static constexpr auto kMembers = std::make_tuple(Member("WorkerId", &AccessLogWorker::WorkerId),
                                                   Member("Region", &AccessLogWorker::Region),
                                                   Member("Pool", &AccessLogWorker::Pool));
};

template <>
struct JsonMembers<AccessLogRequest> {
  static constexpr std::string_view kTypeName = "AccessLogRequest";
  // "Bytes" also appears in AccessLogResponse. Names only need to differ within one table, because
  // each table maps one object's members.
  static constexpr auto kMembers = std::make_tuple(
      Member("Host", &AccessLogRequest::Host), Member("Method", &AccessLogRequest::Method),
      Member("Path", &AccessLogRequest::Path), Member("Query", &AccessLogRequest::Query),
      Member("Protocol", &AccessLogRequest::Protocol),
      Member("ClientIp", &AccessLogRequest::ClientIp),
      Member("UserAgent", &AccessLogRequest::UserAgent), Member("Bytes", &AccessLogRequest::Bytes),
      Member("Referer", &AccessLogRequest::Referer));
};

template <>
struct JsonMembers<AccessLogResponse> {
  static constexpr std::string_view kTypeName = "AccessLogResponse";
  static constexpr auto kMembers =
      std::make_tuple(Member("Status", &AccessLogResponse::Status),
                      Member("DurationMs", &AccessLogResponse::DurationMs),
                      Member("Bytes", &AccessLogResponse::Bytes));
};

template <>
struct JsonMembers<AccessLogProxy> {
  static constexpr std::string_view kTypeName = "AccessLogProxy";
  // Here the four identifiers are grouped as one sub-object under the entry's "Proxy" member.
  static constexpr auto kMembers = std::make_tuple(
      Member("SiteId", &AccessLogProxy::SiteId), Member("RouteId", &AccessLogProxy::RouteId),
      Member("ClusterId", &AccessLogProxy::ClusterId),
      Member("DestinationId", &AccessLogProxy::DestinationId));
};

template <>
struct JsonMembers<AccessLogTls> {
  static constexpr std::string_view kTypeName = "AccessLogTls";
  // "Protocol" is shared with AccessLogRequest, just as "Bytes" is. Each stays unambiguous inside
  // its own object.
  static constexpr auto kMembers = std::make_tuple(Member("Sni", &AccessLogTls::Sni),
                                                   Member("Protocol", &AccessLogTls::Protocol));
};

template <>
struct JsonMembers<AccessLogWaf> {
  static constexpr std::string_view kTypeName = "AccessLogWaf";
  static constexpr auto kMembers = std::make_tuple(Member("Decision", &AccessLogWaf::Decision),
                                                   Member("RuleId", &AccessLogWaf::RuleId));
};

template <>
struct JsonMembers<AccessLogEntry> {
  static constexpr std::string_view kTypeName = "AccessLogEntry";
  // The entry composes the six part tables above under the names Worker, Request, Response, Proxy,
  // Tls and Waf, between Timestamp and CorrelationId.
  static constexpr auto kMembers = std::make_tuple(
      Member("Timestamp", &AccessLogEntry::Timestamp), Member("Worker", &AccessLogEntry::Worker),
      Member("Request", &AccessLogEntry::Request), Member("Response", &AccessLogEntry::Response),
      Member("Proxy", &AccessLogEntry::Proxy), Member("Tls", &AccessLogEntry::Tls),
      Member("Waf", &AccessLogEntry::Waf), Member("CorrelationId", &AccessLogEntry::CorrelationId));
};

template <>
struct JsonMembers<AccessLogBatchModel> {
  static constexpr std::string_view kTypeName = "AccessLogBatchModel";
  // A batch is an object with one member, "Entries", not a bare JSON array of entries.
  static constexpr auto kMembers =
      std::make_tuple(Member("Entries", &AccessLogBatchModel::Entries));
};

}  // namespace tallwick::models::json_mapping
