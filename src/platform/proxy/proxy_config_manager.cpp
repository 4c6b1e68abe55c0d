/*
 * Keeps one manager's configuration current. Reload reads the provider, and Apply validates each
 * new configuration object and has Build turn it into a runtime snapshot with one endpoint per
 * route. Reload then registers again on the configuration's change token. Reloads are serialised
 * by reload_mutex_. A thread-local marks the manager that is reloading, so a token that fires
 * during Register only sets a flag and makes the loop read the provider again, instead of locking
 * the mutex a second time. The destructor stops later reloads and disposes of the registration
 * outside the lock.
 */
#include "platform/proxy/proxy_config_manager.h"

#include <exception>
#include <utility>

#include "platform/proxy/proxy_config_validator.h"

namespace tallwick::platform::proxy {
namespace {

// The manager whose reload runs on this thread, to tell a change token that fires inside
// Register (already cancelled) from one that fires later.
thread_local const ProxyConfigManager* t_reloading = nullptr;

}  // namespace

ProxyConfigManager::ProxyConfigManager(std::shared_ptr<IProxyConfigProvider> provider,
                                       std::shared_ptr<http::DynamicEndpointDataSource> endpoints,
                                       std::shared_ptr<RouteHandlerFactory> handlers,
                                       logging::Logger logger, LoadBalancingPolicyRegistry policies,
                                       std::shared_ptr<ForwarderHttpClientFactory> client_factory)
    : provider_(std::move(provider)),
      endpoints_(std::move(endpoints)),
      handlers_(std::move(handlers)),
      logger_(std::move(logger)),
      policies_(std::move(policies)),
      client_factory_(client_factory ? std::move(client_factory)
                                     : std::make_shared<ForwarderHttpClientFactory>()),
      current_(std::make_shared<const ProxyRuntimeSnapshot>()) {}

ProxyConfigManager::~ProxyConfigManager() {
  async::CancellationRegistration registration;
  {
    const std::lock_guard lock(reload_mutex_);
    // Under the lock, stopped_ makes any later Reload return at once. The registration is moved
    // out so that Dispose can wait for a running callback after the lock is released. That
    // callback may be blocked on the lock in Reload.
    stopped_ = true;
    registration = std::move(registration_);
  }
  // Waits for a change callback that is running on another thread.
  registration.Dispose();
}

void ProxyConfigManager::Start() {
  Reload();
}

void ProxyConfigManager::OnChange() {
  // A token that is already cancelled runs the callback inside Register, on the thread that is
  // reloading. Locking the non-recursive reload_mutex_ again there would deadlock, so the change
  // is only recorded for Reload's loop.
  if (t_reloading == this) {
    changed_during_reload_ = true;
    return;
  }
  // The token fired on another thread, or during another manager's reload on this thread, so this
  // is a full Reload.
  Reload();
}

void ProxyConfigManager::Reload() {
  const std::lock_guard lock(reload_mutex_);
  if (stopped_) return;
  // The saved value is restored on exit, so a reload of another manager nested on this thread
  // leaves the outer marker intact.
  const ProxyConfigManager* const outer = t_reloading;
  t_reloading = this;
  try {
    while (true) {
      std::shared_ptr<const ProxyConfig> config = provider_->GetConfig();
      // last_seen_ is set before Apply, so a refused configuration object is not validated again.
      // Only a different object from the provider is applied. Reading the same object again only
      // registers again.
      if (config != last_seen_) {
        last_seen_ = config;
        Apply(config);
      }
      // Cleared just before Register, so only a fire inside this Register counts.
      changed_during_reload_ = false;
      async::CancellationRegistration registration =
          config->change_token.Register([this] { OnChange(); });
      // If the token fired inside Register, this registration is not kept and the loop reads the
      // provider again. Otherwise it becomes the one the destructor disposes of.
      if (!changed_during_reload_) {
        registration_ = std::move(registration);
        break;
      }
    }
  } catch (...) {
    // Restored before the exception leaves, so a later OnChange on this thread is not taken for a
    // nested one.
    t_reloading = outer;
    throw;
  }
  t_reloading = outer;
}

bool ProxyConfigManager::Apply(const std::shared_ptr<const ProxyConfig>& config) {
  const std::vector<std::string> problems = ProxyConfigValidator::Validate(*config);
  if (!problems.empty()) {
    for (const std::string& reason : problems)
      logger_.LogError("The proxy configuration was refused: {Reason}", reason);
    return false;
  }
  std::shared_ptr<const ProxyRuntimeSnapshot> snapshot;
  http::EndpointList endpoints;
  // Build and CreateHandler may throw. Any failure here publishes nothing, because current_ and
  // endpoints_ are only changed after this block.
  try {
    snapshot = Build(config);
    endpoints.reserve(snapshot->routes.size());
    for (const auto& route : snapshot->routes) {
      http::Endpoint::Definition definition;
      definition.display_name = route->config.route_id;
      definition.route = route->config.match_path;
      definition.hosts = route->config.match_hosts;
      definition.order = route->config.order;
      definition.metadata.Add<ProxyRoute>(route);
      definition.handler = handlers_->CreateHandler(route);
      endpoints.push_back(http::Endpoint::Create(std::move(definition)));
    }
  } catch (const std::exception& error) {
    logger_.LogError(error, "The proxy configuration was refused: {Reason}",
                     std::string(error.what()));
    return false;
  }
  // The snapshot is stored before the endpoints are published. Between the two steps, Current
  // already returns the new snapshot while the previous endpoints are still published.
  current_.Store(snapshot);
  endpoints_->Publish(std::move(endpoints));
  logger_.LogInformation(
      "Proxy configuration applied: {RouteCount} routes, {ClusterCount} clusters.",
      snapshot->routes.size(), snapshot->clusters.size());
  return true;
}

std::shared_ptr<const ProxyRuntimeSnapshot> ProxyConfigManager::Build(
    const std::shared_ptr<const ProxyConfig>& config) const {
  // On the first accepted configuration this is the empty snapshot from the constructor, so no
  // cluster state is carried over.
  const std::shared_ptr<const ProxyRuntimeSnapshot> previous = Current();
  auto snapshot = std::make_shared<ProxyRuntimeSnapshot>();
  snapshot->config = config;
  for (const ClusterConfig& cluster : config->clusters) {
    const ClusterState* const old_cluster = previous->FindCluster(cluster.cluster_id);
    std::vector<std::shared_ptr<const DestinationState>> destinations;
    destinations.reserve(cluster.destinations.size());
    for (const auto& [id, destination] : cluster.destinations) {
      const DestinationState* const old =
          old_cluster != nullptr ? old_cluster->FindDestination(id) : nullptr;
      // A destination that keeps its id inside a cluster that keeps its id gets the previous
      // Counter, so in-flight counts carry over the reload. Any other destination gets null.
      destinations.push_back(std::make_shared<const DestinationState>(
          id, destination, old != nullptr ? old->Counter() : nullptr));
    }
    // The factory receives the previous cluster's settings, metadata and handler beside the new
    // ones. For a cluster id that is new, the old fields stay unset.
    ForwarderHttpClientContext client_context;
    client_context.cluster_id = cluster.cluster_id;
    if (old_cluster != nullptr) {
      client_context.old_client_settings = old_cluster->Config().http_client;
      client_context.old_request_settings = old_cluster->Config().http_request;
      client_context.old_metadata = old_cluster->Config().metadata;
      client_context.old_handler = old_cluster->ClientHandler();
    }
    client_context.new_client_settings = cluster.http_client;
    client_context.new_request_settings = cluster.http_request;
    client_context.new_metadata = cluster.metadata;
    auto handler = client_factory_->CreateHandler(client_context);
    // Validation has already refused duplicate cluster ids, so each emplace adds a new entry.
    snapshot->clusters.emplace(
        cluster.cluster_id,
        std::make_shared<const ClusterState>(cluster, std::move(destinations),
                                             policies_.Create(cluster.load_balancing_policy),
                                             std::move(handler)));
  }
  for (const RouteConfig& route : config->routes) {
    // The validator refuses routes to unknown clusters, so at finds its entry. Had it thrown, the
    // out_of_range would be caught in Apply and the configuration refused.
    snapshot->routes.push_back(std::make_shared<const ProxyRoute>(
        ProxyRoute{route, snapshot->clusters.at(route.cluster_id)}));
  }
  return snapshot;
}

}  // namespace tallwick::platform::proxy
