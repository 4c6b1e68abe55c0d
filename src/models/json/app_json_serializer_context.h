#pragma once

// The worker's single serializer for every JSON message exchanged with the controller, under the
// controller profile: names exactly as declared and matched with case, members of the JSON that a
// type lacks skipped at any depth, a repeated member's later value wins, absent members keep their
// defaults, nulls written (never left out), integers only as in-range JSON integers, enumerations
// as integers, GUIDs in the 36-character form, ISO 8601 timestamps with offsets, no comments, no
// trailing commas, depth at most 64, compact output in declaration order.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "models/access_log_models.h"
#include "models/bootstrap_models.h"
#include "models/enrollment_models.h"
#include "models/json/json_profile.h"
#include "models/sync_models.h"

namespace tallwick::platform::json {
class JsonReader;
}

namespace tallwick::models {

// The 26 object types the context covers.
template <class T>
inline constexpr bool kIsAppJsonType =
    std::is_same_v<T, WorkerBootstrapModel> || std::is_same_v<T, SiteModel> ||
    std::is_same_v<T, RouteModel> || std::is_same_v<T, ClusterModel> ||
    std::is_same_v<T, DestinationModel> || std::is_same_v<T, WafRuleModel> ||
    std::is_same_v<T, UpstreamCaModel> || std::is_same_v<T, CertificateBundleModel> ||
    std::is_same_v<T, TelemetrySettingsModel> || std::is_same_v<T, WorkerGenerationsModel> ||
    std::is_same_v<T, WorkerStatusUpdateModel> || std::is_same_v<T, NotificationHintModel> ||
    std::is_same_v<T, AccessLogBatchModel> || std::is_same_v<T, AccessLogEntry> ||
    std::is_same_v<T, AccessLogWorker> || std::is_same_v<T, AccessLogRequest> ||
    std::is_same_v<T, AccessLogResponse> || std::is_same_v<T, AccessLogProxy> ||
    std::is_same_v<T, AccessLogTls> || std::is_same_v<T, AccessLogWaf> ||
    std::is_same_v<T, WorkerJoinRequestModel> || std::is_same_v<T, WorkerJoinResponseModel> ||
    std::is_same_v<T, WorkerJoinWithCsrRequestModel> ||
    std::is_same_v<T, WorkerJoinWithCsrResponseModel> ||
    std::is_same_v<T, WorkerRenewCertificateRequestModel> ||
    std::is_same_v<T, WorkerRenewCertificateResponseModel>;

class AppJsonSerializerContext {
 public:
  // The one shared, read-only instance.
  static const AppJsonSerializerContext& Default() noexcept;

  // The controller profile.
  const JsonProfile& Options() const noexcept { return JsonProfile::Controller(); }

  // Reads one whole document: exactly one JSON value followed only by white space. The literal
  // null gives nullopt. Any read error throws platform::json::JsonError naming the position; no
  // partial object is returned.
  template <class T>
  requires kIsAppJsonType<T> std::optional<T> Deserialize(
      std::string_view json, const JsonProfile& profile = JsonProfile::Controller())
  const;

  // Reads one value at the reader's current token (the value's first token), for a value embedded
  // in a larger message such as a hub invocation's argument.
  template <class T>
  requires kIsAppJsonType<T> std::optional<T> ReadValue(platform::json::JsonReader& reader,
                                                        const JsonProfile& profile)
  const;

  // Appends the compact JSON text of value to out. Throws platform::ArgumentError for a non-finite
  // double.
  template <class T>
  requires kIsAppJsonType<T>
  void Serialize(const T& value, std::string& out,
                 const JsonProfile& profile = JsonProfile::Controller()) const;

  template <class T>
  requires kIsAppJsonType<T> std::string Serialize(const T& value)
  const {
    std::string out;
    Serialize(value, out);
    return out;
  }

 private:
  AppJsonSerializerContext() = default;
};

}  // namespace tallwick::models
