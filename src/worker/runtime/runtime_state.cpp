/*
 * Keeps the worker's live routing state as immutable snapshots that are replaced whole. Swap
 * builds a new Snapshot of bootstrap, certificates and sites-by-host, publishes it with release
 * ordering, clears the recorded rejection and then calls the subscribed handlers. Lookups take one
 * snapshot with acquire ordering and match the host against it, so they never see a half-applied
 * bootstrap. Rejections are a separate, atomically replaced pair of bootstrap and error list.
 * Handlers sit in a copy-on-write list that is updated by compare-and-swap, and a Subscription
 * takes its handler out when it is reset or destroyed.
 */
#include "worker/runtime/runtime_state.h"

#include "worker/runtime/worker_host_matcher.h"

namespace tallwick::worker::runtime {

// The function-local static is created once in a thread-safe way, and every caller gets the same
// pointer, so Current never returns null.
std::shared_ptr<const Snapshot> Snapshot::Empty() {
  static const std::shared_ptr<const Snapshot> empty = std::make_shared<const Snapshot>();
  return empty;
}

// All three atomics start non-null, so LastRejectedBootstrap, LastRejectionErrors and Swap
// dereference them without a check.
RuntimeState::RuntimeState()
    : current_(Snapshot::Empty()),
      rejection_(std::make_shared<const Rejection>()),
      handlers_(std::make_shared<const HandlerList>()) {}

std::shared_ptr<const Snapshot> RuntimeState::Current() const noexcept {
  return current_.load(std::memory_order_acquire);
}

std::shared_ptr<const models::WorkerBootstrapModel> RuntimeState::LastRejectedBootstrap()
    const noexcept {
  // Returns whatever the last RecordRejection stored; after a Swap this is the member of a
  // default-constructed Rejection.
  return rejection_.load(std::memory_order_acquire)->bootstrap;
}

std::shared_ptr<const std::vector<std::string>> RuntimeState::LastRejectionErrors() const noexcept {
  return rejection_.load(std::memory_order_acquire)->errors;
}

void RuntimeState::Swap(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap,
                        HostMap<CertificateContextPtr> certificates,
                        std::vector<CertificateContextPtr> owned_certificates,
                        HostMap<SiteHostInfoPtr> sites_by_host) {
  auto next = std::make_shared<Snapshot>();
  // bootstrap is copied, not moved, because the handler loop below still dereferences it, so it
  // must not be null when handlers are subscribed.
  next->Bootstrap = bootstrap;
  next->Certificates = std::move(certificates);
  next->OwnedCertificates = std::move(owned_certificates);
  next->SitesByHost = std::move(sites_by_host);
  // The previous snapshot is released here; a certificate context that a handshake or a request
  // still holds lives on until that holder lets go.
  current_.store(std::shared_ptr<const Snapshot>(std::move(next)), std::memory_order_release);
  // A successful apply drops any earlier rejection, so the rejection accessors describe only what
  // was refused since the current snapshot.
  rejection_.store(std::make_shared<const Rejection>(), std::memory_order_release);

  // Handlers run on the list loaded once here, on the calling thread, after the new snapshot is
  // already visible; subscribing or unsubscribing during the loop takes effect at the next Swap.
  const auto handlers = handlers_.load(std::memory_order_acquire);
  for (const auto& entry : *handlers) {
    try {
      (*entry.handler)(*bootstrap);
    } catch (...) {
      // A failing handler must not reach the caller nor stop the others.
    }
  }
}

void RuntimeState::RecordRejection(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap,
                                   std::vector<std::string> errors) {
  RecordRejection(std::move(bootstrap),
                  std::make_shared<const std::vector<std::string>>(std::move(errors)));
}

void RuntimeState::RecordRejection(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap,
                                   std::shared_ptr<const std::vector<std::string>> errors) {
  rejection_.store(
      std::make_shared<const Rejection>(Rejection{std::move(bootstrap), std::move(errors)}),
      std::memory_order_release);
}

// Holding `snapshot` keeps the map alive while FindMatch picks a key and Find reads it from the
// same map; it returns null when no key matches.
SiteHostInfoPtr RuntimeState::GetSite(std::optional<std::string_view> host) const {
  const auto snapshot = Current();
  const auto key = WorkerHostMatcher::FindMatch(host, snapshot->SitesByHost);
  if (!key) return nullptr;
  return *snapshot->SitesByHost.Find(*key);
}

CertificateContextPtr RuntimeState::GetCertificate(std::optional<std::string_view> host) const {
  const auto snapshot = Current();
  const auto key = WorkerHostMatcher::FindMatch(host, snapshot->Certificates);
  if (!key) return nullptr;
  return *snapshot->Certificates.Find(*key);
}

RuntimeState::Subscription RuntimeState::SubscribeBootstrapApplied(
    BootstrapAppliedHandler handler) {
  // Relaxed ordering is enough because the id only has to be unique; it orders nothing.
  const std::uint64_t id = next_handler_id_.fetch_add(1, std::memory_order_relaxed);
  auto entry = std::make_shared<const BootstrapAppliedHandler>(std::move(handler));
  auto expected = handlers_.load(std::memory_order_acquire);
  // On failure compare_exchange_weak reloads `expected` with the current list, so the retry copies
  // the newer list and no concurrent subscription is lost; a spurious failure simply loops again.
  for (;;) {
    auto next = std::make_shared<HandlerList>(*expected);
    next->push_back(HandlerEntry{id, entry});
    if (handlers_.compare_exchange_weak(expected,
                                        std::shared_ptr<const HandlerList>(std::move(next)),
                                        std::memory_order_acq_rel)) {
      break;
    }
  }
  // The Subscription keeps a raw pointer to this state and must not outlive it.
  return Subscription(this, id);
}

// An unknown id republishes an equal list. A Swap that is already iterating the old list may still
// call the removed handler once, and its shared_ptr keeps the handler alive for that call.
void RuntimeState::Unsubscribe(std::uint64_t id) {
  auto expected = handlers_.load(std::memory_order_acquire);
  for (;;) {
    auto next = std::make_shared<HandlerList>();
    for (const auto& e : *expected) {
      if (e.id != id) next->push_back(e);
    }
    if (handlers_.compare_exchange_weak(expected,
                                        std::shared_ptr<const HandlerList>(std::move(next)),
                                        std::memory_order_acq_rel)) {
      return;
    }
  }
}

RuntimeState::Subscription::~Subscription() {
  Reset();
}

// Clearing owner_ makes Reset idempotent, so the destructor after an explicit Reset does not
// unsubscribe twice.
void RuntimeState::Subscription::Reset() {
  if (owner_ != nullptr) owner_->Unsubscribe(id_);
  owner_ = nullptr;
}

}  // namespace tallwick::worker::runtime
