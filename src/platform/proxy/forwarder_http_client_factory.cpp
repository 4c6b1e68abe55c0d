#include "platform/proxy/forwarder_http_client_factory.h"

namespace tallwick::platform::proxy {
namespace {

constexpr std::size_t kMaxIdleConnectionsPerDestination = 1024;

}  // namespace

bool DemandsHttp2(const std::optional<HttpRequestSettings>& settings) noexcept {
  return settings && settings->version == "2.0" &&
         settings->version_policy == HttpVersionPolicy::RequestVersionExact;
}

bool PrefersHttp2(const std::optional<HttpRequestSettings>& settings) noexcept {
  return settings && settings->version == "2.0" &&
         settings->version_policy != HttpVersionPolicy::RequestVersionOrLower;
}

std::shared_ptr<const http::client::HttpClientHandler> ForwarderHttpClientFactory::CreateHandler(
    const ForwarderHttpClientContext& context) {
  if (context.old_handler && CanReuseHandler(context)) return context.old_handler;
  http::client::HttpClientHandlerSettings settings;
  ConfigureHandler(context, settings);
  return http::client::HttpClientHandler::Create(std::move(settings));
}

void ForwarderHttpClientFactory::ConfigureHandler(
    const ForwarderHttpClientContext& context, http::client::HttpClientHandlerSettings& handler) {
  // A proxy's concurrency to one destination follows its clients': keep as many idle
  // connections as a busy thread may have had in flight, instead of closing and reopening them
  // between bursts (idle ones still close after the idle time-out).
  handler.max_idle_connections_per_server = kMaxIdleConnectionsPerDestination;
  handler.accept_any_server_certificate =
      context.new_client_settings &&
      context.new_client_settings->dangerous_accept_any_server_certificate;
  if (DemandsHttp2(context.new_request_settings)) {
    handler.alpn_protocols = {"h2"};
  } else if (context.new_request_settings && context.new_request_settings->version == "2.0") {
    handler.alpn_protocols = {"h2", "http/1.1"};
  } else {
    handler.alpn_protocols = {"http/1.1"};
  }
}

bool ForwarderHttpClientFactory::CanReuseHandler(const ForwarderHttpClientContext& context) const {
  return context.old_client_settings == context.new_client_settings &&
         context.old_request_settings == context.new_request_settings &&
         context.old_metadata == context.new_metadata;
}

}  // namespace tallwick::platform::proxy
