#pragma once

// The identity sidecar's content: which controller the worker joined, how it trusts that
// controller, and the identity the controller gave it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/date_time_offset.h"
#include "platform/core/guid.h"

namespace tallwick::worker::security {

struct WorkerIdentityModel {
  std::optional<std::string> ControllerUrl = std::string();       // "controllerUrl"
  std::optional<std::string> CaThumbprintSha256 = std::string();  // "caThumbprintSha256"
  std::optional<std::string> CaPem = std::string();               // "caPem"
  platform::Guid WorkerId;                                        // "workerId"
  platform::Guid RegionId;                                        // "regionId"
  std::optional<std::string> RegionCode = std::string();          // "regionCode"
  std::optional<std::string> Pool = std::string();                // "pool"
  platform::DateTimeOffset EnrolledAt;                            // "enrolledAt"
};

}  // namespace tallwick::worker::security

namespace tallwick::worker::security {

// The sidecar's serializer: fixed camelCase member names matched with case, compact output in
// declaration order, the controller profile's value forms.
class WorkerIdentityJsonContext {
 public:
  // Throws platform::json::JsonError; the literal null gives nullopt.
  static std::optional<WorkerIdentityModel> Deserialize(std::string_view json);
  static std::string Serialize(const WorkerIdentityModel& model);
};

}  // namespace tallwick::worker::security
