#pragma once

// The synchronisation messages: the generations answer, the status report and the hub's change
// hint. Every member starts at the zero value of its kind.

#include <cstdint>
#include <optional>

#include "models/enums.h"
#include "models/model_types.h"

namespace tallwick::models {

// Answer to GET /worker/generations.
struct WorkerGenerationsModel {
  std::int64_t ConfigGeneration = 0;
  std::int64_t CertificateGeneration = 0;
  std::int64_t TelemetryGeneration = 0;
};

// Body of POST /worker/status.
struct WorkerStatusUpdateModel {
  Guid WorkerId;
  WorkerStatusModel Status = WorkerStatusModel::Unknown;
  std::int64_t AppliedConfigGeneration = 0;
  std::int64_t AppliedCertificateGeneration = 0;
  Text LastError;
};

// The one argument of the hub method "configHint".
struct NotificationHintModel {
  std::int32_t SchemaVersion = 0;
  NotificationEventTypeModel EventType = NotificationEventTypeModel::SiteConfigUpdated;
  std::optional<Guid> SiteId;
  std::optional<Guid> CertificateId;
  std::int64_t Generation = 0;
};

}  // namespace tallwick::models
