#pragma once

// The proxy engine's configuration: routes (which requests), clusters (where they go) and a change
// token that fires when a newer configuration is available from the same source. A configuration
// is immutable once handed out; a source replaces it as a whole.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/cancellation.h"

namespace tallwick::platform::proxy {

using Metadata = std::map<std::string, std::string, std::less<>>;

struct RouteConfig {
  std::string route_id{};
  std::string cluster_id{};
  std::vector<std::string> match_hosts{};  // empty: any host
  std::string match_path{};                // a route template
  int order = 0;                           // lower first
  Metadata metadata{};
};

struct DestinationConfig {
  std::string address{};  // an absolute http or https URI
};

// How strictly the upstream request keeps the configured HTTP version.
enum class HttpVersionPolicy { RequestVersionExact, RequestVersionOrLower, RequestVersionOrHigher };

// The activity time-out of a proxied request: a duration, or none at all (infinite).
class ActivityTimeout {
 public:
  static ActivityTimeout Infinite() noexcept { return ActivityTimeout(std::nullopt); }
  static ActivityTimeout Of(std::chrono::milliseconds duration) noexcept {
    return ActivityTimeout(duration);
  }

  bool IsInfinite() const noexcept { return !duration_.has_value(); }
  // Meaningless when IsInfinite().
  std::chrono::milliseconds Duration() const noexcept {
    return duration_.value_or(std::chrono::milliseconds::max());
  }

  friend bool operator==(const ActivityTimeout&, const ActivityTimeout&) = default;

 private:
  explicit ActivityTimeout(std::optional<std::chrono::milliseconds> duration) noexcept
      : duration_(duration) {}
  std::optional<std::chrono::milliseconds> duration_;
};

struct HttpRequestSettings {
  std::optional<std::string> version{};  // "1.1" or "2.0"
  std::optional<HttpVersionPolicy> version_policy{};
  std::optional<ActivityTimeout> activity_timeout{};

  friend bool operator==(const HttpRequestSettings&, const HttpRequestSettings&) = default;
};

struct HttpClientSettings {
  // Accept any upstream server certificate, without a chain or name check.
  bool dangerous_accept_any_server_certificate = false;

  friend bool operator==(const HttpClientSettings&, const HttpClientSettings&) = default;
};

struct ClusterConfig {
  std::string cluster_id{};
  std::string load_balancing_policy{};
  std::map<std::string, DestinationConfig, std::less<>> destinations{};  // by destination id
  std::optional<HttpRequestSettings> http_request{};
  std::optional<HttpClientSettings> http_client{};
  Metadata metadata{};
};

struct ProxyConfig {
  std::vector<RouteConfig> routes{};
  std::vector<ClusterConfig> clusters{};
  // Fires once a newer configuration can be read from the source that gave this one.
  async::CancellationToken change_token{};
};

// Where the engine reads its configuration. GetConfig is called from any thread and always
// returns a complete configuration.
class IProxyConfigProvider {
 public:
  virtual ~IProxyConfigProvider() = default;
  virtual std::shared_ptr<const ProxyConfig> GetConfig() const = 0;
};

}  // namespace tallwick::platform::proxy
