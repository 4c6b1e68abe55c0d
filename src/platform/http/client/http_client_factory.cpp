#include "platform/http/client/http_client_factory.h"

namespace tallwick::platform::http::client {

void HttpClientFactory::AddClient(const std::string& name,
                                  std::function<void(HttpClient&)> configure) {
  const std::lock_guard lock(mutex_);
  clients_[name].push_back(std::move(configure));
}

void HttpClientFactory::ConfigureHandler(
    std::function<void(HttpClientHandlerSettings&)> configure) {
  const std::lock_guard lock(mutex_);
  handler_configuration_.push_back(std::move(configure));
  handler_.reset();  // built again, with this step, for the next client
}

std::shared_ptr<const HttpClientHandler> HttpClientFactory::Handler() {
  if (!handler_) {
    HttpClientHandlerSettings settings;
    for (const auto& configure : handler_configuration_)
      configure(settings);
    handler_ = HttpClientHandler::Create(std::move(settings));
  }
  return handler_;
}

HttpClient HttpClientFactory::CreateClient(const std::string& name) {
  const std::lock_guard lock(mutex_);
  HttpClient client(Handler());
  if (const auto found = clients_.find(name); found != clients_.end()) {
    for (const auto& configure : found->second)
      configure(client);
  }
  return client;
}

}  // namespace tallwick::platform::http::client
