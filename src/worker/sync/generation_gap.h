#pragma once

// Whether the controller holds a newer configuration than the one applied: a greater config
// generation, or else a greater certificate generation (signed, strict). The telemetry generation
// is never compared; with nothing applied there is always a gap.

#include "models/bootstrap_models.h"
#include "models/sync_models.h"

namespace tallwick::worker::sync {

class GenerationGap {
 public:
  static bool ShouldReconcile(const models::WorkerBootstrapModel* applied,
                              const models::WorkerGenerationsModel& observed) noexcept;
};

}  // namespace tallwick::worker::sync
