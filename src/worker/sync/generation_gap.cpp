/*
 * Compares the applied bootstrap's generations with the controller's.
 */
#include "worker/sync/generation_gap.h"

namespace tallwick::worker::sync {

bool GenerationGap::ShouldReconcile(const models::WorkerBootstrapModel* applied,
                                    const models::WorkerGenerationsModel& observed) noexcept {
  if (applied == nullptr) return true;
  if (observed.ConfigGeneration > applied->ConfigGeneration) return true;
  // Reached even when the config generation fell: applied 7/3 and observed 6/4 still reconcile.
  return observed.CertificateGeneration > applied->CertificateGeneration;
}

}  // namespace tallwick::worker::sync
