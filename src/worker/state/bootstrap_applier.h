#pragma once

// Turns a bootstrap fetched from the controller into the worker's running configuration, all or
// nothing: the site graph is validated, every certificate bundle parsed and every site's WAF rules
// compiled, and every problem becomes one readable error text. A bootstrap with any error changes
// nothing that serves traffic and is recorded as rejected on RuntimeState; otherwise the runtime
// snapshot, the proxy configuration and the pinned upstream authorities are replaced, in that
// order. A bootstrap whose proxy configuration the engine would refuse is rejected with the
// engine's reasons, so that the snapshot never goes live with routes the engine does not take.
// Apply logs nothing itself: the caller logs and reports the result.
//
// An absent list in the bootstrap counts as empty and an absent entry is skipped, as in the proxy
// configuration; an absent host name of a certificate bundle counts as an empty one.

#include <memory>
#include <string>
#include <vector>

#include "models/bootstrap_models.h"
#include "platform/logging/logger.h"
#include "platform/telemetry/activity.h"
#include "worker/state/host_map.h"
#include "worker/state/runtime_state.h"
#include "worker/upstream/in_memory_proxy_config_provider.h"
#include "worker/upstream/upstream_ca_store.h"

namespace tallwick::worker::state {

// The outcome of one apply; callers judge it by its error list.
class BootstrapApplyResult {
 public:
  BootstrapApplyResult(bool applied, std::shared_ptr<const std::vector<std::string>> errors);

  // The one result of every successful apply: applied, no errors.
  static const BootstrapApplyResult& Success();

  bool Applied() const noexcept { return applied_; }
  // The error texts in the order they were found; empty when applied.
  const std::vector<std::string>& Errors() const noexcept { return *errors_; }
  bool HasErrors() const noexcept { return !errors_->empty(); }

 private:
  bool applied_;
  std::shared_ptr<const std::vector<std::string>> errors_;  // never null
};

class BootstrapApplier {
 public:
  // The certificates of one bootstrap: the contexts by normalised host name, and every context
  // parsed (the ones the snapshot owns).
  struct ParsedCertificates {
    HostMap<CertificateContextPtr> by_host;
    std::vector<CertificateContextPtr> owned;
  };

  // The three shared instances must outlive the applier. `logger` is the applier's own
  // ("Tallwick.Worker.Runtime.BootstrapApplier"); the upstream authorities' import warnings are
  // written to it.
  BootstrapApplier(RuntimeState& state, upstream::InMemoryProxyConfigProvider& proxy_config,
                   upstream::UpstreamCaStore& upstream_cas, platform::logging::Logger logger);

  // Validates, parses and compiles the whole bootstrap (all three steps always run), then either
  // records the rejection or publishes snapshot, proxy configuration and upstream authorities.
  // Records the reconcile counters and duration. An exception escaping the three steps publishes
  // nothing, records no measurement and propagates. Not safe for concurrent calls.
  BootstrapApplyResult Apply(std::shared_ptr<const models::WorkerBootstrapModel> bootstrap);

  // The "worker.bootstrap.apply" span with the generations and the site count; empty when nobody
  // listens. It ends when the handle goes.
  static platform::telemetry::ActivityHandle StartApplyActivity(
      const models::WorkerBootstrapModel& bootstrap);

  // Appends an error for every enabled route whose cluster is unknown to its site or has no
  // enabled destination.
  static void ValidateStructure(const models::WorkerBootstrapModel& bootstrap,
                                std::vector<std::string>& errors);

  // Parses every certificate bundle into a server certificate context and binds its host names;
  // a bundle that fails binds nothing. Appends an error for every problem.
  //
  // Building a context costs about a millisecond of OpenSSL work and the controller sends every
  // certificate on every reconcile, so a bundle whose leaf, chain and key texts equal those of a
  // bundle of `current` (a snapshot this applier published) takes over that bundle's context:
  // equal texts give an equal context. Equal chain texts are parsed once per call, and many
  // contexts to build (a first apply) are built on a few threads.
  static ParsedCertificates ParseCertificateBundles(const models::WorkerBootstrapModel& bootstrap,
                                                    std::vector<std::string>& errors,
                                                    const Snapshot* current = nullptr);

  // Compiles every site's enabled WAF rules (by ascending order, stable) and binds the site's
  // normalised host names; a later site takes over a name an earlier one listed. Appends the
  // errors of every rule that does not compile. A rule equal to the rule of the same id in
  // `current` (a snapshot this applier published) takes over its compiled form: compiling the
  // expressions is most of the cost.
  static HostMap<SiteHostInfoPtr> CompileSites(const models::WorkerBootstrapModel& bootstrap,
                                               std::vector<std::string>& errors,
                                               const Snapshot* current = nullptr);

 private:
  RuntimeState& state_;
  upstream::InMemoryProxyConfigProvider& proxy_config_;
  upstream::UpstreamCaStore& upstream_cas_;
  platform::logging::Logger logger_;
};

}  // namespace tallwick::worker::state
