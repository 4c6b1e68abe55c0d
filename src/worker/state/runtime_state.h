#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/bootstrap_models.h"
#include "platform/concurrency/snapshot_cell.h"
#include "platform/http/transport/tls_options.h"
#include "worker/state/host_map.h"
#include "worker/state/site_host_info.h"

namespace tallwick::worker::state {

using CertificateContextPtr = std::shared_ptr<const platform::http::ServerCertificateContext>;
using SiteHostInfoPtr = std::shared_ptr<const SiteHostInfo>;

// The worker's one current view of the applied configuration, replaced as a whole by Swap. The
// lookups of the request and handshake paths (GetSite, GetCertificate) read the snapshot through
// the thread's own cached reference (no lock, no shared counter); what they return keeps its
// snapshot alive until the caller lets go, also after the snapshot was replaced.
class RuntimeState {
 public:
  struct Snapshot {
    std::shared_ptr<const models::WorkerBootstrapModel> Bootstrap;
    HostMap<CertificateContextPtr> Certificates;
    // The certificate contexts parsed for this snapshot; released with it.
    std::vector<CertificateContextPtr> OwnedCertificates;
    HostMap<SiteHostInfoPtr> SitesByHost;

    // No bootstrap, no certificates, no sites: the state before the first apply.
    static std::shared_ptr<const Snapshot> Empty();
  };

  using BootstrapAppliedHandler = std::function<void(const models::WorkerBootstrapModel&)>;

  RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // The current snapshot, for the configuration side: caches nothing on the calling thread.
  std::shared_ptr<const Snapshot> Current() const;
  std::shared_ptr<const models::WorkerBootstrapModel> LastRejectedBootstrap() const;
  std::shared_ptr<const std::vector<std::string>> LastRejectionErrors() const;

  // Publishes a new snapshot, clears the recorded rejection, releases the
  // previous snapshot (its certificates are freed once their last user lets go), then raises
  // BootstrapApplied synchronously; a handler's exception is dropped and the next still runs.
  // Called by one thread at a time.
  void Swap(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap,
            HostMap<CertificateContextPtr> certificates,
            std::vector<CertificateContextPtr> owned_certificates,
            HostMap<SiteHostInfoPtr> sites_by_host);

  // Records a rejected bootstrap and its errors; the snapshot stays as it is.
  void RecordRejection(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap,
                       std::vector<std::string> errors);
  // As above, keeping the given list itself (the one the rejection's result carries).
  void RecordRejection(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap,
                       std::shared_ptr<const std::vector<std::string>> errors);

  SiteHostInfoPtr GetSite(std::optional<std::string_view> host) const;
  CertificateContextPtr GetCertificate(std::optional<std::string_view> host) const;

  // Subscription handle: unsubscribes when destroyed or reset.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        Reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Subscription();
    void Reset();

   private:
    friend class RuntimeState;
    Subscription(RuntimeState* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    RuntimeState* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // Safe from any thread at any time.
  [[nodiscard]] Subscription SubscribeBootstrapApplied(BootstrapAppliedHandler handler);

 private:
  struct HandlerEntry {
    std::uint64_t id;
    std::shared_ptr<const BootstrapAppliedHandler> handler;
  };
  using HandlerList = std::vector<HandlerEntry>;
  struct Rejection {
    std::shared_ptr<const models::WorkerBootstrapModel> bootstrap;
    std::shared_ptr<const std::vector<std::string>> errors;
  };

  void Unsubscribe(std::uint64_t id);

  platform::concurrency::SnapshotCell<const Snapshot> current_;
  platform::concurrency::SnapshotCell<const Rejection> rejection_;
  platform::concurrency::SnapshotCell<const HandlerList> handlers_;
  std::atomic<std::uint64_t> next_handler_id_{1};
};

using Snapshot = RuntimeState::Snapshot;

}  // namespace tallwick::worker::state
