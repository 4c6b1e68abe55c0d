/*
 * Holds the template bodies of AppJsonSerializerContext and compiles them once per model type. The
 * header only declares these templates, so the list at the end of this file is what lets other
 * files use each type. Every body passes straight through to the json_mapping reader or writer
 * with the profile it is given, so all of them share one set of mapping rules.
 */
#include "models/json/app_json_serializer_context.h"

#include "models/json/model_tables.h"

namespace tallwick::models {

// A function-local static, built on first call under the language's thread-safe initialisation and
// never changed afterwards.
const AppJsonSerializerContext& AppJsonSerializerContext::Default() noexcept {
  static const AppJsonSerializerContext instance;
  return instance;
}

template <class T>
requires kIsAppJsonType<T> std::optional<T> AppJsonSerializerContext::Deserialize(
    std::string_view json, const JsonProfile& profile)
const {
  return json_mapping::ReadDocument<T>(json, profile);
}

// Unlike Deserialize, it neither advances the reader first nor checks what follows the value. The
// caller positions the reader on the value's first token and continues reading after it, and a
// null token gives nullopt.
template <class T>
requires kIsAppJsonType<T> std::optional<T> AppJsonSerializerContext::ReadValue(
    platform::json::JsonReader& reader, const JsonProfile& profile)
const {
  json_mapping::ReadContext c{reader, profile};
  std::optional<T> result;
  json_mapping::ReadValue(c, result);
  return result;
}

template <class T>
requires kIsAppJsonType<T>
void AppJsonSerializerContext::Serialize(const T& value, std::string& out,
                                         const JsonProfile& profile) const {
  json_mapping::WriteDocument(value, out, profile);
}

// Explicitly instantiates all three members for one type. A type that kIsAppJsonType accepts but
// that is missing here compiles against the header, then fails to link.
#define TALLWICK_APP_JSON_TYPE(T)                                                                  \
  template std::optional<T> AppJsonSerializerContext::Deserialize<T>(std::string_view,             \
                                                                     const JsonProfile&) const;    \
  template std::optional<T> AppJsonSerializerContext::ReadValue<T>(platform::json::JsonReader&,    \
                                                                   const JsonProfile&) const;      \
  template void AppJsonSerializerContext::Serialize<T>(const T&, std::string&, const JsonProfile&) \
      const;

// One line for each of the 26 types kIsAppJsonType accepts.
TALLWICK_APP_JSON_TYPE(WorkerBootstrapModel)
TALLWICK_APP_JSON_TYPE(SiteModel)
TALLWICK_APP_JSON_TYPE(RouteModel)
TALLWICK_APP_JSON_TYPE(ClusterModel)
TALLWICK_APP_JSON_TYPE(DestinationModel)
TALLWICK_APP_JSON_TYPE(WafRuleModel)
TALLWICK_APP_JSON_TYPE(UpstreamCaModel)
TALLWICK_APP_JSON_TYPE(CertificateBundleModel)
TALLWICK_APP_JSON_TYPE(TelemetrySettingsModel)
TALLWICK_APP_JSON_TYPE(WorkerGenerationsModel)
TALLWICK_APP_JSON_TYPE(WorkerStatusUpdateModel)
TALLWICK_APP_JSON_TYPE(NotificationHintModel)
TALLWICK_APP_JSON_TYPE(AccessLogBatchModel)
TALLWICK_APP_JSON_TYPE(AccessLogEntry)
TALLWICK_APP_JSON_TYPE(AccessLogWorker)
TALLWICK_APP_JSON_TYPE(AccessLogRequest)
TALLWICK_APP_JSON_TYPE(AccessLogResponse)
TALLWICK_APP_JSON_TYPE(AccessLogProxy)
TALLWICK_APP_JSON_TYPE(AccessLogTls)
TALLWICK_APP_JSON_TYPE(AccessLogWaf)
TALLWICK_APP_JSON_TYPE(WorkerJoinRequestModel)
TALLWICK_APP_JSON_TYPE(WorkerJoinResponseModel)
TALLWICK_APP_JSON_TYPE(WorkerJoinWithCsrRequestModel)
TALLWICK_APP_JSON_TYPE(WorkerJoinWithCsrResponseModel)
TALLWICK_APP_JSON_TYPE(WorkerRenewCertificateRequestModel)
TALLWICK_APP_JSON_TYPE(WorkerRenewCertificateResponseModel)

#undef TALLWICK_APP_JSON_TYPE

}  // namespace tallwick::models
