#pragma once

// The certificate authorities that sites pin for the TLS connections to their origin servers:
// per site, the root certificates imported from the site's upstream authorities. Replaced as a
// whole after every successful apply and read by the upstream certificate check at every handshake
// through the thread's own cached reference (no lock, no shared counter).

#include <memory>
#include <string>
#include <unordered_map>

#include "models/bootstrap_models.h"
#include "platform/concurrency/snapshot_cell.h"
#include "platform/core/guid.h"
#include "platform/crypto/certificate.h"
#include "platform/logging/logger.h"

namespace tallwick::worker::upstream {

class UpstreamCaStore {
 public:
  // Site id to that site's roots; only sites with at least one imported root have an entry.
  using RootsBySite = std::unordered_map<platform::Guid, platform::crypto::CertificateCollection>;

  // Starts with no pinned roots.
  UpstreamCaStore();
  UpstreamCaStore(const UpstreamCaStore&) = delete;
  UpstreamCaStore& operator=(const UpstreamCaStore&) = delete;

  // The current map; never null. A holder (a handshake in progress) keeps the map and its
  // certificates alive after a later Apply replaced it. Caches nothing on the calling thread.
  std::shared_ptr<const RootsBySite> Current() const;
  // As Current, for the handshake path: through the calling thread's cached reference.
  std::shared_ptr<const RootsBySite> Read() const;

  // Rebuilds the map from the sites of an applied bootstrap and publishes it in one atomic step;
  // the previous map is released (its certificates are freed once no handshake holds them). An
  // authority whose PEM text cannot be imported is skipped with a warning on `logger`. A PEM text
  // that the previous call imported is not parsed again: its certificates are taken over. Called
  // by one thread at a time.
  void Apply(const models::List<models::SiteModel>& sites, const platform::logging::Logger& logger);

  // Publishes an empty map, releasing the current roots (at shutdown). Not concurrent with Apply.
  void Dispose() noexcept;

 private:
  using ImportedTexts = std::unordered_map<std::string, platform::crypto::CertificateCollection>;

  platform::concurrency::SnapshotCell<const RootsBySite> current_;
  // The PEM texts the last Apply imported, with their certificates; only Apply and Dispose touch
  // it.
  ImportedTexts imported_;
};

}  // namespace tallwick::worker::upstream
