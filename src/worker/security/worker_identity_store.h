#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "platform/async/cancellation.h"
#include "platform/logging/logger.h"
#include "worker/security/worker_identity_model.h"

namespace tallwick::worker::host {
struct WorkerOptions;
}

namespace tallwick::worker::security {

// Reads and writes the identity sidecar at WorkerOptions::WorkerIdentityPath (the bound options:
// provisioning reads the sidecar before the resolved options exist).
class WorkerIdentityStore {
 public:
  WorkerIdentityStore(const host::WorkerOptions& options, platform::logging::Logger logger);

  // The sidecar, or nullopt when the file is missing, holds the literal null, or cannot be read
  // or decoded (the last two logged as a warning). Never throws.
  std::optional<WorkerIdentityModel> TryLoad() const;

  // Writes the sidecar atomically (temporary file, move, mode 0600). Throws ArgumentError for an
  // absent identity and std::system_error when the file system refuses.
  boost::asio::awaitable<void> SaveAsync(const WorkerIdentityModel* identity,
                                         platform::async::CancellationToken cancellation);

  static void SetRestrictiveFileMode(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
  platform::logging::Logger logger_;
};

}  // namespace tallwick::worker::security
