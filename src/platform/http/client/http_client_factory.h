#pragma once

// Named clients: each name has its own configuration (base address, time-outs). Clients share one
// handler built from the factory's handler settings, so connections are pooled across them; a name
// with handler settings of its own (a client certificate, say) gets a handler of its own, shared
// by every client of that name.
// Configure on one thread before the first client is created; creating clients is thread-safe.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/client/http_client.h"

namespace tallwick::platform::http::client {

class HttpClientFactory {
 public:
  // Adds (or extends) the configuration of a named client.
  void AddClient(const std::string& name, std::function<void(HttpClient&)> configure);
  // Changes the handler settings every client of this factory shares (e.g. installs a
  // server-certificate check). Applied in order when the handler is built.
  void ConfigureHandler(std::function<void(HttpClientHandlerSettings&)> configure);
  // Handler settings for the clients of one name only, applied after the shared ones.
  void ConfigureHandler(const std::string& name,
                        std::function<void(HttpClientHandlerSettings&)> configure);

  // A client of that name (an unknown name gives a client with the defaults).
  HttpClient CreateClient(const std::string& name = "");

 private:
  using HandlerStep = std::function<void(HttpClientHandlerSettings&)>;
  std::shared_ptr<const HttpClientHandler> Handler(const std::string& name);

  std::mutex mutex_;
  std::vector<HandlerStep> handler_configuration_;
  std::unordered_map<std::string, std::vector<HandlerStep>> named_handler_configuration_;
  std::unordered_map<std::string, std::vector<std::function<void(HttpClient&)>>> clients_;
  std::shared_ptr<const HttpClientHandler> handler_;
  std::unordered_map<std::string, std::shared_ptr<const HttpClientHandler>> named_handlers_;
};

}  // namespace tallwick::platform::http::client
