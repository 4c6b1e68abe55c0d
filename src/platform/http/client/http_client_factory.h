#pragma once

// Named clients: each name has its own configuration (base address, time-outs); all share one
// handler built from the factory's handler settings, so connections are pooled across them.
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

  // A client of that name (an unknown name gives a client with the defaults).
  HttpClient CreateClient(const std::string& name = "");

 private:
  std::shared_ptr<const HttpClientHandler> Handler();

  std::mutex mutex_;
  std::vector<std::function<void(HttpClientHandlerSettings&)>> handler_configuration_;
  std::unordered_map<std::string, std::vector<std::function<void(HttpClient&)>>> clients_;
  std::shared_ptr<const HttpClientHandler> handler_;
};

}  // namespace tallwick::platform::http::client
