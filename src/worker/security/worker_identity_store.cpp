/*
 * Stores the identity sidecar at a path copied once from the bound options when the store is
 * constructed. TryLoad reads and decodes the file, turning any failure into nullopt. SaveAsync
 * serializes the identity and writes the file atomically.
 */
#include "worker/security/worker_identity_store.h"

#include "platform/core/errors.h"
#include "platform/core/file_io.h"
#include "worker/host/worker_options.h"

namespace tallwick::worker::security {

WorkerIdentityStore::WorkerIdentityStore(const host::WorkerOptions& options,
                                         platform::logging::Logger logger)
    : path_(options.WorkerIdentityPath), logger_(std::move(logger)) {}

std::optional<WorkerIdentityModel> WorkerIdentityStore::TryLoad() const {
  std::error_code ec;
  // Passing an error_code makes exists report a failure instead of throwing, and such a failure
  // counts as a missing file.
  if (!std::filesystem::exists(path_, ec)) return std::nullopt;
  try {
    return WorkerIdentityJsonContext::Deserialize(platform::ReadFileBytes(path_));
  } catch (const std::exception& e) {
    logger_.LogWarning(e, "Failed to load worker identity at {Path}; treating as missing.",
                       path_.string());
    return std::nullopt;
  }
}

boost::asio::awaitable<void> WorkerIdentityStore::SaveAsync(
    const WorkerIdentityModel* identity, platform::async::CancellationToken cancellation) {
  if (identity == nullptr) throw platform::ArgumentError("identity");
  // Cancellation is checked once, before writing; the write itself does not observe the token.
  cancellation.ThrowIfCancellationRequested();
  platform::WriteFileAtomically(path_, WorkerIdentityJsonContext::Serialize(*identity));
  logger_.LogInformation("Saved worker identity to {Path} (worker={WorkerId}).", path_.string(),
                         identity->WorkerId);
  co_return;
}

void WorkerIdentityStore::SetRestrictiveFileMode(const std::filesystem::path& path) {
  // This delegates to the platform's owner-only mode helper.
  platform::SetOwnerOnlyFileMode(path);
}

}  // namespace tallwick::worker::security
