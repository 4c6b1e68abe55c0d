/*
 * Keeps three copy-on-write cells (the current snapshot, the last rejection and the handler list),
 * each replaced whole and never changed in place. Swap builds a new snapshot from the applier's
 * parts, stores it, clears the rejection, then calls the handlers of the list it loaded. GetSite
 * and GetCertificate resolve a host through WorkerHostMatcher and return a pointer that shares
 * ownership of the whole snapshot. Subscribing appends a handler under a fresh id, and the
 * Subscription handle removes that id again.
 */
#include "worker/state/runtime_state.h"

#include "worker/state/worker_host_matcher.h"

namespace tallwick::worker::state {

std::shared_ptr<const Snapshot> Snapshot::Empty() {
  // One instance for the whole process, built on the first call; every RuntimeState starts from
  // it.
  static const std::shared_ptr<const Snapshot> empty = std::make_shared<const Snapshot>();
  return empty;
}

// The first rejection holds a null bootstrap and null errors, so both rejection getters return
// null until RecordRejection runs.
RuntimeState::RuntimeState()
    : current_(Snapshot::Empty()),
      rejection_(std::make_shared<const Rejection>()),
      handlers_(std::make_shared<const HandlerList>()) {}

std::shared_ptr<const Snapshot> RuntimeState::Current() const {
  return current_.Load();
}

std::shared_ptr<const models::WorkerBootstrapModel> RuntimeState::LastRejectedBootstrap() const {
  return rejection_.Load()->bootstrap;
}

std::shared_ptr<const std::vector<std::string>> RuntimeState::LastRejectionErrors() const {
  return rejection_.Load()->errors;
}

void RuntimeState::Swap(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap,
                        HostMap<CertificateContextPtr> certificates,
                        std::vector<CertificateContextPtr> owned_certificates,
                        HostMap<SiteHostInfoPtr> sites_by_host) {
  auto next = std::make_shared<Snapshot>();
  next->Bootstrap = bootstrap;
  next->Certificates = std::move(certificates);
  next->OwnedCertificates = std::move(owned_certificates);
  next->SitesByHost = std::move(sites_by_host);
  // The previous snapshot is released here; a certificate context that a handshake or a request
  // still holds lives on until that holder lets go.
  current_.Store(std::move(next));
  // A successful swap forgets any earlier rejection: both rejection getters return null again
  // until the next RecordRejection.
  rejection_.Store(std::make_shared<const Rejection>());

  // Loaded once, so a handler subscribed or removed during the loop counts only from the next
  // Swap, and the loaded list keeps alive each handler it calls.
  const auto handlers = handlers_.Load();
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
  rejection_.Store(
      std::make_shared<const Rejection>(Rejection{std::move(bootstrap), std::move(errors)}));
}

SiteHostInfoPtr RuntimeState::GetSite(std::optional<std::string_view> host) const {
  // The site shares the snapshot's (thread-owned) reference count: no counter that other threads
  // touch.
  auto snapshot = current_.Read();
  const auto* const entry = WorkerHostMatcher::FindValue(host, snapshot->SitesByHost);
  if (entry == nullptr) return nullptr;
  const SiteHostInfo* const site = entry->get();
  // Aliasing pointer: it points at the site but owns the snapshot, whose map holds the site, so
  // the site stays valid after a later Swap.
  return SiteHostInfoPtr(std::move(snapshot), site);
}

CertificateContextPtr RuntimeState::GetCertificate(std::optional<std::string_view> host) const {
  auto snapshot = current_.Read();
  const auto* const entry = WorkerHostMatcher::FindValue(host, snapshot->Certificates);
  if (entry == nullptr) return nullptr;
  const platform::http::ServerCertificateContext* const certificate = entry->get();
  return CertificateContextPtr(std::move(snapshot), certificate);
}

RuntimeState::Subscription RuntimeState::SubscribeBootstrapApplied(
    BootstrapAppliedHandler handler) {
  // Ids start at 1 and are unique per state; relaxed order is enough because only uniqueness
  // matters.
  const std::uint64_t id = next_handler_id_.fetch_add(1, std::memory_order_relaxed);
  auto entry = std::make_shared<const BootstrapAppliedHandler>(std::move(handler));
  handlers_.Update([&](const std::shared_ptr<const HandlerList>& current) {
    auto next = std::make_shared<HandlerList>(*current);
    next->push_back(HandlerEntry{id, entry});
    return std::shared_ptr<const HandlerList>(std::move(next));
  });
  return Subscription(this, id);
}

void RuntimeState::Unsubscribe(std::uint64_t id) {
  // An id that is already gone yields an equal copy, so removing twice does no harm.
  handlers_.Update([id](const std::shared_ptr<const HandlerList>& current) {
    auto next = std::make_shared<HandlerList>();
    for (const auto& e : *current) {
      if (e.id != id) next->push_back(e);
    }
    return std::shared_ptr<const HandlerList>(std::move(next));
  });
}

RuntimeState::Subscription::~Subscription() {
  Reset();
}

void RuntimeState::Subscription::Reset() {
  // owner_ is a plain pointer, so the RuntimeState must outlive the handle; clearing it makes a
  // second Reset, or the destruction of a moved-from handle, do nothing.
  if (owner_ != nullptr) owner_->Unsubscribe(id_);
  owner_ = nullptr;
}

}  // namespace tallwick::worker::state
