/*
 * Maps WorkerIdentityModel to its camelCase JSON member names for the shared json_mapping reader
 * and writer. WorkerIdentityJsonContext applies that mapping with the controller profile in both
 * directions.
 */
#include "worker/security/worker_identity_model.h"

#include "models/json/json_mapping.h"

namespace tallwick::models::json_mapping {

template <>
struct JsonMembers<worker::security::WorkerIdentityModel> {
  using M = worker::security::WorkerIdentityModel;
  static constexpr std::string_view kTypeName = "WorkerIdentityModel";
  // The writer emits members in this tuple's order, and the reader matches these exact names.
  static constexpr auto kMembers =
      std::make_tuple(Member("controllerUrl", &M::ControllerUrl),
                      Member("caThumbprintSha256", &M::CaThumbprintSha256),
                      Member("caPem", &M::CaPem), Member("workerId", &M::WorkerId),
                      Member("regionId", &M::RegionId), Member("regionCode", &M::RegionCode),
                      Member("pool", &M::Pool), Member("enrolledAt", &M::EnrolledAt));
};

}  // namespace tallwick::models::json_mapping

namespace tallwick::worker::security {

std::optional<WorkerIdentityModel> WorkerIdentityJsonContext::Deserialize(std::string_view json) {
  // The literal null gives nullopt, and malformed input throws, as the header states.
  return models::json_mapping::ReadDocument<WorkerIdentityModel>(json,
                                                                 models::JsonProfile::Controller());
}

// Each call writes into a fresh string, so there is no shared buffer between calls.
std::string WorkerIdentityJsonContext::Serialize(const WorkerIdentityModel& model) {
  std::string out;
  models::json_mapping::WriteDocument(model, out, models::JsonProfile::Controller());
  return out;
}

}  // namespace tallwick::worker::security
