#pragma once

// The proxy engine's configuration source: turns an applied bootstrap into the engine's routes and
// clusters, publishes them in one atomic step and then fires the previous configuration's change
// token. Apply is called by the bootstrap applier, one call at a time; GetConfig from any thread.

#include <memory>
#include <string>
#include <vector>

#include "models/bootstrap_models.h"
#include "platform/async/cancellation.h"
#include "platform/concurrency/snapshot_cell.h"
#include "platform/proxy/proxy_config.h"

namespace tallwick::worker::upstream {

class InMemoryProxyConfigProvider final : public platform::proxy::IProxyConfigProvider {
 public:
  // One published configuration. Its change token belongs to a cancellation source of its own,
  // cancelled once when the next configuration replaces it.
  class InMemoryProxyConfig final : public platform::proxy::ProxyConfig {
   public:
    InMemoryProxyConfig(std::vector<platform::proxy::RouteConfig> routes_in,
                        std::vector<platform::proxy::ClusterConfig> clusters_in);

   private:
    friend class InMemoryProxyConfigProvider;
    void SignalChange() { change_source_.Cancel(); }
    platform::async::CancellationSource change_source_;
  };

  // Starts with a configuration without routes and clusters.
  InMemoryProxyConfigProvider();

  std::shared_ptr<const platform::proxy::ProxyConfig> GetConfig() const override;
  std::shared_ptr<const InMemoryProxyConfig> Current() const;

  // Builds and publishes the configuration of the bootstrap, then fires the previous
  // configuration's change token (the engine's callbacks run on this thread).
  void Apply(const models::WorkerBootstrapModel& bootstrap);

  // The configuration of a bootstrap, not yet published. A host name that names no host (blank, or
  // only dots) is left out, as the runtime snapshot leaves it out; a route left without any host
  // is not handed to the engine, since without hosts it would serve every host.
  static std::shared_ptr<InMemoryProxyConfig> Build(const models::WorkerBootstrapModel& bootstrap);

  // Publishes a configuration made by Build, then fires the previous configuration's change token.
  void Publish(std::shared_ptr<InMemoryProxyConfig> next);

  // "" without authorities; otherwise the lower-case hexadecimal SHA-256 of the thumbprints,
  // sorted ordinally and joined with "|", so that the order of the authorities does not matter.
  static std::string ComputeBundleHash(const models::List<models::UpstreamCaModel>& upstreamCas);

 private:
  platform::concurrency::SnapshotCell<InMemoryProxyConfig> current_;
};

}  // namespace tallwick::worker::upstream
