/*
 * Builds the per-site root map from bootstrap sites and swaps it into a snapshot cell that
 * handshakes read. Apply imports each PEM text once per call and reuses certificates from the
 * previous call's cache. It replaces that cache after publishing. Dispose publishes the shared
 * empty map.
 */
#include "worker/upstream/upstream_ca_store.h"

#include <exception>
#include <utility>

#include "models/cert_helpers.h"

namespace tallwick::worker::upstream {
namespace {

std::shared_ptr<const UpstreamCaStore::RootsBySite> EmptyMap() {
  // One shared empty map, created on first use, serves both the constructor and Dispose.
  static const auto empty = std::make_shared<const UpstreamCaStore::RootsBySite>();
  return empty;
}

}  // namespace

UpstreamCaStore::UpstreamCaStore() : current_(EmptyMap()) {}

std::shared_ptr<const UpstreamCaStore::RootsBySite> UpstreamCaStore::Current() const {
  return current_.Load();
}

std::shared_ptr<const UpstreamCaStore::RootsBySite> UpstreamCaStore::Read() const {
  return current_.Read();
}

void UpstreamCaStore::Apply(const models::List<models::SiteModel>& sites,
                            const platform::logging::Logger& logger) {
  RootsBySite next;
  ImportedTexts imported;
  if (sites) {
    for (const auto& site : *sites) {
      if (!site || !site->UpstreamCertificateAuthorities) continue;
      platform::crypto::CertificateCollection roots;
      for (const auto& authority : *site->UpstreamCertificateAuthorities) {
        if (!authority) continue;
        const std::string pem = authority->Pem.value_or(std::string());
        auto found = imported.find(pem);
        if (found == imported.end()) {
          // This call's texts are checked first, so a text shared by several sites is imported
          // once. Then the previous call's cache is checked.
          if (auto previous = imported_.find(pem); previous != imported_.end()) {
            found = imported.emplace(pem, previous->second).first;
          } else {
            try {
              found = imported.emplace(pem, models::CertHelpers::ImportPemChain(pem)).first;
            } catch (const std::exception& e) {
              logger.LogWarning(
                  e, "Failed to import upstream CA {ThumbprintSha256} for site {SiteId}; skipping.",
                  authority->ThumbprintSha256, site->SiteId);
              // Only this authority is skipped, and the site keeps roots from its others. A failed
              // text is not cached, so a repeat of it is tried again.
              continue;
            }
          }
        }
        roots.insert(roots.end(), found->second.begin(), found->second.end());
      }
      // A later site with the same id replaces the earlier entry.
      if (!roots.empty()) next.insert_or_assign(site->SiteId, std::move(roots));
    }
  }
  // Our reference to the previous map goes here; a handshake that still holds the map keeps it
  // and its certificates alive until it has finished.
  current_.Store(std::make_shared<const RootsBySite>(std::move(next)));
  // Swapping in only this call's texts drops the ones no longer listed. A text that is removed and
  // later added back is parsed again.
  imported_ = std::move(imported);
}

void UpstreamCaStore::Dispose() noexcept {
  current_.Store(EmptyMap());
  imported_.clear();
}

}  // namespace tallwick::worker::upstream
