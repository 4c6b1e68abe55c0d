// A trivial endpoint behind the HTTP server, for side-by-side benchmarks: every request gets
// 200 with a 13-byte body, over plain HTTP/1.1 and over TLS (HTTP/1.1, and HTTP/2 when the
// HTTP/2 connection is built in).
//
//   bench_http_server --threads 4 --port 8080 --tls-port 8443 --cert c.pem --key k.pem [--pin 1]
//
// Prints "ready" once listening; stops on SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "platform/async/cancellation.h"
#include "platform/core/file_io.h"
#include "platform/crypto/certificate.h"
#include "platform/crypto/private_key.h"
#include "platform/http/server/http_server.h"
#include "platform/http/server/routing/request_pipeline_builder.h"
#include "stop_signals.h"

namespace {

namespace asio = boost::asio;
using namespace tallwick::platform;

constexpr std::string_view kBody = "Hello, World!";

asio::awaitable<void> Answer(http::HttpContext& context) {
  http::HttpHeaders& headers = context.Response().headers;
  headers.Add("Content-Type", "text/plain");
  headers.Add("Content-Length", "13");
  co_await context.WriteBodyAsync(std::span<const char>(kBody.data(), kBody.size()));
}

void Run(boost::asio::io_context& context, asio::awaitable<void> work) {
  std::exception_ptr error;
  asio::co_spawn(context, std::move(work), [&](std::exception_ptr e) { error = e; });
  context.restart();
  context.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 0;
  int port = 0;
  int tls_port = 0;
  std::string cert_path;
  std::string key_path;
  bool pin = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--threads") {
      threads = std::stoul(value);
    } else if (name == "--port") {
      port = std::stoi(value);
    } else if (name == "--tls-port") {
      tls_port = std::stoi(value);
    } else if (name == "--cert") {
      cert_path = value;
    } else if (name == "--key") {
      key_path = value;
    } else if (name == "--pin") {
      pin = value == "1";
    } else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  try {
    const tallwick::bench::StopSignals stop;  // before any thread starts

    http::Endpoint::Definition definition;
    definition.display_name = "hello";
    definition.route = "/{**catch-all}";
    definition.handler = http::MakeRequestHandler(Answer);
    auto endpoints = std::make_shared<http::StaticEndpointDataSource>(
        http::EndpointList{http::Endpoint::Create(std::move(definition))});
    auto application = http::RequestPipelineBuilder(endpoints).Build();

    http::HttpServerOptions options;
    options.io_threads = threads;
    options.pin_threads = pin;
    options.name = "bench";
    if (port > 0) options.listeners.push_back({.port = static_cast<std::uint16_t>(port)});
    std::shared_ptr<const http::ServerCertificateContext> certificate;
    if (tls_port > 0) {
      const crypto::Certificate cert = crypto::Certificate::FromPem(ReadFileBytes(cert_path));
      const crypto::PrivateKey key = crypto::PrivateKey::FromPem(ReadFileBytes(key_path));
      certificate = http::ServerCertificateContext::Create(cert.WithPrivateKey(key));
      auto alpn =
          std::make_shared<const http::AlpnProtocols>(http::AlpnProtocols{"h2", "http/1.1"});
      options.tls_selector = [certificate, alpn](std::optional<std::string_view>) {
        return http::TlsServerOptions{certificate, alpn};
      };
      options.listeners.push_back({.port = static_cast<std::uint16_t>(tls_port), .tls = true});
    }
    http::HttpServer server(*application, std::move(options));
    boost::asio::io_context control{1};
    Run(control, server.StartAsync({}));
    std::cout << "ready http2=yes" << std::endl;

    stop.Wait();
    async::CancellationSource now;
    now.Cancel();
    Run(control, server.StopAsync(now.Token()));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_http_server: " << e.what() << "\n";
    return 1;
  }
}
