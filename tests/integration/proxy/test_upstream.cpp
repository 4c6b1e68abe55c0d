/*
 * Implements the upstream endpoints on the platform HTTP server. UpstreamApp::InvokeAsync picks a
 * behaviour by request path, counts every call in requests_, and sets aborted_ from /stall; both
 * are atomics so tests can read them from their own thread. TestUpstream owns the app and an
 * HttpServer with one io thread. It starts and stops that server by running StartAsync and
 * StopAsync through RunToCompletion on its own control_ io_context.
 */
#include "test_upstream.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <chrono>

#include "fixtures/coroutine_runner.h"
#include "platform/http/transport/byte_transport.h"
#include "platform/http/transport/tls/tls_server_context.h"

namespace tallwick::testing {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

// Lowercases a copy taken by value; the unsigned char parameter keeps negative bytes out of
// std::tolower.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

asio::awaitable<void> SleepAsync(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> WriteTextAsync(http::HttpContext& context, const std::string& text) {
  co_await context.WriteBodyAsync(std::span<const char>(text.data(), text.size()));
}

}  // namespace

asio::awaitable<void> UpstreamApp::InvokeAsync(http::HttpContext& context) {
  // Counted before dispatch, so every request counts whichever branch serves it.
  ++requests_;
  const http::HttpRequest& request = context.Request();
  http::HttpResponse& response = context.Response();
  const std::string& path = request.path;
  // One 16 KiB buffer serves body reads, the echo and the /big payload.
  std::array<char, 16 * 1024> buffer{};

  // Reads until ReadBodyAsync returns 0 and echoes each piece as it arrives, with no
  // Content-Length set. The byte total becomes the trailer: a 20000-byte body gives x-body-length:
  // 20000.
  if (path == "/echo") {
    std::size_t total = 0;
    for (;;) {
      const std::size_t n = co_await context.ReadBodyAsync(buffer);
      if (n == 0) break;
      total += n;
      co_await context.WriteBodyAsync(std::span<const char>(buffer.data(), n));
    }
    http::HttpHeaders trailers;
    trailers.Add("x-body-length", std::to_string(total));
    co_await context.CompleteAsync(&trailers);
    co_return;
  }
  if (path == "/trailers") {
    // Drains the body, then lists the request trailers as "name: value" lines, one per field.
    while (co_await context.ReadBodyAsync(buffer) > 0) {
    }
    std::string body;
    for (const auto& [name, value] : context.RequestTrailers())
      body += name + ": " + value + "\n";
    response.headers.Set("Content-Length", std::to_string(body.size()));
    co_await WriteTextAsync(context, body);
    co_await context.CompleteAsync();
    co_return;
  }
  if (path.starts_with("/status/")) {
    // substr(8) skips "/status/", so /status/503 answers 503 with an empty body.
    response.status = std::stoi(path.substr(8));
    response.headers.Set("Content-Length", "0");
    co_await context.CompleteAsync();
    co_return;
  }
  if (path == "/slow") {
    // There is no co_return here: after the 3 s wait, /slow gets the default reply below.
    co_await SleepAsync(std::chrono::seconds(3));
  }
  // Writes "start" without a Content-Length, then checks the abort token every 50 ms, at most 200
  // times, for about 10 s in all.
  if (path == "/stall") {
    co_await WriteTextAsync(context, "start");
    const auto token = context.RequestAborted();
    for (int i = 0; i < 200 && !token.IsCancellationRequested(); ++i) {
      co_await SleepAsync(std::chrono::milliseconds(50));
    }
    // Stays false when the whole wait ran out without a cancellation.
    aborted_ = token.IsCancellationRequested();
    co_return;
  }
  if (path.starts_with("/big/")) {
    // substr(5) skips "/big/"; /big/40000 writes 16384, 16384 and 7232 bytes of 'x'.
    std::size_t remaining = std::stoull(path.substr(5));
    response.headers.Set("Content-Length", std::to_string(remaining));
    std::fill(buffer.begin(), buffer.end(), 'x');
    while (remaining > 0) {
      const std::size_t n = std::min(remaining, buffer.size());
      co_await context.WriteBodyAsync(std::span<const char>(buffer.data(), n));
      remaining -= n;
    }
    co_await context.CompleteAsync();
    co_return;
  }
  if (path == "/grpc") {
    while (co_await context.ReadBodyAsync(buffer) > 0) {
    }
    response.headers.Set("content-type", "application/grpc");
    co_await WriteTextAsync(context, "pong");
    http::HttpHeaders trailers;
    trailers.Add("grpc-status", "0");
    trailers.Add("grpc-message", "ok");
    co_await context.CompleteAsync(&trailers);
    co_return;
  }
  // A request for /ws that is not an upgrade falls through to the default reply.
  if (path == "/ws" && request.is_upgrade) {
    std::unique_ptr<http::ByteTransport> stream = co_await context.UpgradeAsync();
    // A null stream means the upgrade did not happen, and nothing more is sent.
    if (!stream) co_return;
    for (;;) {
      const std::size_t n = co_await stream->ReadSomeAsync(buffer);
      if (n == 0) break;
      co_await stream->WriteAsync(std::span<const char>(buffer.data(), n));
    }
    // Reached after the peer's end of stream; only the send side is closed, mirroring the peer.
    co_await stream->ShutdownSendAsync();
    co_return;
  }

  // Every request field comes back as x-seen-<lower-case name>; Add is used, so duplicate fields
  // each come back.
  for (const auto& [name, value] : request.headers) {
    response.headers.Add("x-seen-" + Lower(name), value);
  }
  std::string body = "upstream=" + name_ + " method=" + request.method +
                     " target=" + request.raw_target + " host=" + request.authority +
                     " version=" + std::string(http::ToString(request.version)) + "\n";
  response.headers.Set("Content-Length", std::to_string(body.size()));
  co_await WriteTextAsync(context, body);
  co_await context.CompleteAsync();
}

TestUpstream::TestUpstream(std::string name,
                           std::optional<platform::crypto::Certificate> certificate)
    : tls_(certificate.has_value()), app_(std::move(name)) {
  http::HttpServerOptions options;
  options.io_threads = 1;
  options.name = "upstream";
  http::ListenerOptions listener;
  listener.address = "127.0.0.1";
  if (certificate) {
    listener.tls = true;
    // The certificate context and ALPN list are built once and shared by the selector. It ignores
    // its argument and returns the same options for every handshake.
    auto context = http::ServerCertificateContext::Create(*certificate, {});
    auto alpn = std::make_shared<const http::AlpnProtocols>(http::AlpnProtocols{"h2", "http/1.1"});
    options.tls_selector = [context, alpn](std::optional<std::string_view>) {
      return http::TlsServerOptions{context, alpn};
    };
  }
  options.listeners.push_back(listener);
  server_ = std::make_unique<http::HttpServer>(app_, std::move(options));
  // The coroutine lambda captures nothing and takes the server as a parameter. Captures would live
  // in the closure object, a temporary that dies at the end of this full expression, while
  // parameters are copied into the coroutine frame.
  RunToCompletion(control_, [](http::HttpServer& server) -> asio::awaitable<bool> {
    co_await server.StartAsync(platform::async::CancellationToken::None());
    co_return true;
  }(*server_));
}

// Stops the server the same way. This runs in the destructor body, so it happens before server_,
// control_ and app_ are destroyed.
TestUpstream::~TestUpstream() {
  RunToCompletion(control_, [](http::HttpServer& server) -> asio::awaitable<bool> {
    co_await server.StopAsync(platform::async::CancellationToken::None());
    co_return true;
  }(*server_));
}

std::string TestUpstream::Address(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(Port());
}

}  // namespace tallwick::testing
