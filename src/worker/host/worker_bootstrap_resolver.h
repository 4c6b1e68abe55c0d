#pragma once

#include <memory>

#include "platform/core/clock.h"
#include "platform/logging/logger.h"
#include "worker/host/worker_options.h"

namespace tallwick::worker::security {
class WorkerIdentityStore;
}

namespace tallwick::worker::host {

// Finds the worker's provisioning source (the identity sidecar, else a join bundle, else the
// "Worker" section itself), lays it over a copy of the bound options and builds the immutable
// ResolvedWorkerOptions. Every failure is an InvalidOperationError with a message for the operator.
class WorkerBootstrapResolver {
 public:
  WorkerBootstrapResolver(const WorkerOptions& options,
                          const security::WorkerIdentityStore& identity_store,
                          const platform::Clock& clock, platform::logging::Logger logger);

  std::shared_ptr<const ResolvedWorkerOptions> Resolve() const;

  static WorkerOptions CloneOptions(const WorkerOptions& options);
  bool TryApplyFromIdentitySidecar(WorkerOptions& options) const;
  bool TryApplyFromJoinBundle(WorkerOptions& options) const;
  void EnsureAppsettingsFallbackPresent(const WorkerOptions& options) const;
  static std::shared_ptr<const ResolvedWorkerOptions> BuildResolvedOptions(
      const WorkerOptions& options);

 private:
  const WorkerOptions& options_;
  const security::WorkerIdentityStore& identity_store_;
  const platform::Clock& clock_;
  platform::logging::Logger logger_;
};

}  // namespace tallwick::worker::host
