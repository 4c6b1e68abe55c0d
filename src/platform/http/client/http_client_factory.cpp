/*
 * Builds named clients on demand. AddClient and ConfigureHandler only record steps under the
 * mutex. CreateClient then takes a cached handler, building it if needed, and applies the name's
 * client steps to a new client. Handlers are built lazily and cached: one shared handler, plus one
 * per name that has steps of its own. Adding a step drops the caches that would miss it.
 */
#include "platform/http/client/http_client_factory.h"

namespace tallwick::platform::http::client {

void HttpClientFactory::AddClient(const std::string& name,
                                  std::function<void(HttpClient&)> configure) {
  const std::lock_guard lock(mutex_);
  clients_[name].push_back(std::move(configure));
}

void HttpClientFactory::ConfigureHandler(HandlerStep configure) {
  const std::lock_guard lock(mutex_);
  handler_configuration_.push_back(std::move(configure));
  // Built again, with this step, for the next client.
  handler_.reset();
  // Named handlers also replay the shared steps, so each of them is stale now too.
  named_handlers_.clear();
}

void HttpClientFactory::ConfigureHandler(const std::string& name, HandlerStep configure) {
  const std::lock_guard lock(mutex_);
  named_handler_configuration_[name].push_back(std::move(configure));
  // Only this name's handler is dropped, since the shared handler never runs these steps.
  named_handlers_.erase(name);
}

std::shared_ptr<const HttpClientHandler> HttpClientFactory::Handler(const std::string& name) {
  const auto own_steps = named_handler_configuration_.find(name);
  // A reference into the cache, so the build below stores its result there; a name without steps
  // of its own uses the shared slot.
  std::shared_ptr<const HttpClientHandler>& handler =
      own_steps == named_handler_configuration_.end() ? handler_ : named_handlers_[name];
  if (!handler) {
    HttpClientHandlerSettings settings;
    for (const auto& configure : handler_configuration_)
      configure(settings);
    if (own_steps != named_handler_configuration_.end()) {
      for (const auto& configure : own_steps->second)
        configure(settings);
    }
    handler = HttpClientHandler::Create(std::move(settings));
  }
  return handler;
}

HttpClient HttpClientFactory::CreateClient(const std::string& name) {
  const std::lock_guard lock(mutex_);
  HttpClient client(Handler(name));
  if (const auto found = clients_.find(name); found != clients_.end()) {
    for (const auto& configure : found->second)
      configure(client);
  }
  return client;
}

}  // namespace tallwick::platform::http::client
