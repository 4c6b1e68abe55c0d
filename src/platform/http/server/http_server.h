#pragma once

// The HTTP server: listeners (plain or TLS), HTTP/1.1, and HTTP/2 where ALPN selects "h2" (the
// selector's ALPN list decides, per SNI name), N I/O threads with their own event loops. A
// connection is accepted by and lives on one thread; each thread has its own SO_REUSEPORT
// listening socket per port. The application is one RequestHandler (see
// request_pipeline_builder.h for routing and middleware). The road of one connection is in
// connection_road.h.
//
// As a hosted service it starts last and stops first:
//
//   HttpServerOptions options;
//   options.listeners = {{.port = 443, .tls = true}, {.port = 80}};
//   options.tls_selector = [&](std::optional<std::string_view> sni) { ... };
//   options.logger = factory.CreateLogger("Tallwick.Platform.Http.HttpServer");
//   auto server = std::make_shared<HttpServer>(*application, std::move(options));
//   host.AddHostedService(server);
//
// Stopping: the listeners close, idle HTTP/1.1 connections close, busy ones close after their
// current response, HTTP/2 connections send GOAWAY and close once their open streams are done;
// once the stop's cancellation fires, the remaining connections are closed.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hosting/hosted_service.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/server_limits.h"
#include "platform/http/transport/tls_options.h"
#include "platform/logging/logger.h"

namespace tallwick::platform::http {

struct ListenerOptions {
  // 0 takes an ephemeral port; HttpServer::BoundPort tells which.
  std::uint16_t port = 0;
  // TLS with the options the server's tls_selector chooses per handshake.
  bool tls = false;
  // Plain listeners only: every connection speaks HTTP/2 from its first byte (prior knowledge),
  // as an upstream of gRPC clusters may.
  bool http2_prior_knowledge = false;
  // "::" listens on every IPv4 and IPv6 address; or one IPv4 or IPv6 address.
  std::string address = "::";
};

struct HttpServerOptions {
  std::vector<ListenerOptions> listeners;
  // 0: one per CPU this process may run on.
  std::size_t io_threads = 0;
  bool pin_threads = false;
  ServerLimits limits;
  // Required when a listener uses TLS; called on the I/O thread for every handshake.
  TlsOptionsSelector tls_selector;
  logging::Logger logger;
  // Names the service and, as a prefix, the I/O threads.
  std::string name = "http";
  int listen_backlog = 4096;
};

class HttpServer final : public hosting::HostedService {
 public:
  // `application` must outlive the server.
  HttpServer(RequestHandler& application, HttpServerOptions options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops the I/O threads and closes what is left.
  ~HttpServer() override;

  std::string_view Name() const override;
  // Binds every listener (throws InvalidOperationError when one cannot be bound), then starts
  // the I/O threads and accepting.
  boost::asio::awaitable<void> StartAsync(async::CancellationToken cancellation) override;
  boost::asio::awaitable<void> StopAsync(async::CancellationToken cancellation) override;

  // The port listener `index` is bound to; after StartAsync.
  std::uint16_t BoundPort(std::size_t listener_index) const;
  // Connections open right now, upgraded ones included.
  std::size_t ConnectionCount() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallwick::platform::http
