#include "platform/http/client/upstream_connection.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/async/socket_readiness.h"
#include "platform/core/errors.h"
#include "platform/http/client/call_limits.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/http/client/uncounted_work.h"
#include "platform/http/transport/tls/tls_transport.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = HttpRequestErrorKind;

// The idle watch of a socket: a one-byte peek whose completion (data, end of stream or error)
// tells the listener; a stopped or closed watch completes as aborted and says nothing. Not work of
// the context: run() returns while connections idle.
void WatchSocket(tcp::socket& socket, char& byte, IdleWatchListener& listener,
                 std::uint64_t ticket) {
  const UncountedWork uncounted(socket.get_executor());
  socket.async_receive(
      asio::buffer(&byte, 1), tcp::socket::message_peek,
      [&listener, ticket, uncounted](const boost::system::error_code& error, std::size_t) {
        uncounted.Reacquire();
        if (error != asio::error::operation_aborted) listener.OnIdleConnectionEvent(ticket);
      });
  uncounted.Release();
}

void StopWatchingSocket(tcp::socket& socket) noexcept {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

// Reads and writes are non-blocking system calls first; the reactor is used only to wait. A
// request goes out in one send nearly always, with no operation or handler behind it; a read
// after the socket was drained (a short read, or one that found nothing) waits for the next
// readiness event without trying first.
class TcpClientTransport final : public UpstreamTransport {
 public:
  explicit TcpClientTransport(tcp::socket socket)
      : executor_(socket.get_executor()), socket_(std::move(socket)) {}
  asio::any_io_executor Executor() const override { return executor_; }
  asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) override {
    if (buffer.empty()) co_return 0;
    if (const std::optional<std::size_t> read = async::ReceiveNow(socket_, buffer)) co_return *read;
    // The reactor starts the receive without a system call and reads when bytes arrive.
    const auto [error, n] = co_await socket_.async_read_some(
        async::ReactorReceiveBuffer(socket_, buffer), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) {
      async::MarkMayBeReadable(socket_);
      co_return 0;
    }
    if (error) throw boost::system::system_error(error);
    async::NoteReactorRead(socket_, n, buffer.size());
    co_return n;
  }
  asio::awaitable<void> WriteAsync(std::span<const char> data) override {
    const std::size_t done = TrySend(data);
    if (done == data.size()) co_return;
    co_await asio::async_write(socket_, asio::buffer(data.data() + done, data.size() - done),
                               asio::use_awaitable);
  }
  asio::awaitable<void> ShutdownSendAsync() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  void Close() noexcept override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  void WatchIdle(IdleWatchListener& listener, std::uint64_t ticket) override {
    WatchSocket(socket_, peeked_, listener, ticket);
  }
  void StopWatchingIdle() noexcept override { StopWatchingSocket(socket_); }

 private:
  // Sends a prefix of `data` without waiting; returns its size.
  std::size_t TrySend(std::span<const char> data) {
    if (!socket_.is_open()) throw boost::system::system_error(asio::error::bad_descriptor);
    if (data.empty()) return 0;
    for (;;) {
      const ssize_t sent =
          ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      throw boost::system::system_error(errno, boost::system::system_category());
    }
  }
  asio::any_io_executor executor_;
  tcp::socket socket_;
  char peeked_ = 0;
};

class TlsClientTransport final : public UpstreamTransport {
 public:
  TlsClientTransport(tcp::socket socket, const tls::TlsClientContext& context,
                     const TlsConnectOptions& connect)
      : tls_(std::move(socket), context, connect) {}
  tls::TlsTransport& Tls() noexcept { return tls_; }
  asio::any_io_executor Executor() const override { return tls_.Executor(); }
  asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) override {
    return tls_.ReadSomeAsync(buffer);
  }
  asio::awaitable<void> WriteAsync(std::span<const char> data) override {
    return tls_.WriteAsync(data);
  }
  // A TCP FIN without close_notify: a TLS 1.2 server answers close_notify by closing both
  // directions, while the reading direction goes on.
  asio::awaitable<void> ShutdownSendAsync() override {
    boost::system::error_code ignored;
    tls_.Socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  void Close() noexcept override { tls_.Close(); }
  // On the TCP socket under TLS: a record arriving on an idle connection is the peer's
  // close_notify or nothing this client waits for.
  void WatchIdle(IdleWatchListener& listener, std::uint64_t ticket) override {
    WatchSocket(tls_.Socket(), peeked_, listener, ticket);
  }
  void StopWatchingIdle() noexcept override { StopWatchingSocket(tls_.Socket()); }
  bool HasUnreadInput() noexcept override { return tls_.HasUnreadRecords(); }

 private:
  tls::TlsTransport tls_;
  char peeked_ = 0;
};

bool IsAbort(const boost::system::error_code& error) {
  return error == asio::error::operation_aborted;
}

asio::awaitable<std::unique_ptr<UpstreamConnection>> ConnectWithinTimeAsync(
    const UpstreamAddress& address, const HttpClientHandler& handler, bool offer_h2) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::resolver::results_type endpoints;
  try {
    endpoints = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (IsAbort(e.code())) throw;
    throw HttpRequestError(Kind::NameResolutionFailed,
                           "The name '" + address.host + "' did not resolve: " + e.what());
  }
  tcp::socket socket(executor);
  try {
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (IsAbort(e.code())) throw;
    const Kind kind =
        e.code() == asio::error::connection_refused ? Kind::ConnectionRefused : Kind::ConnectFailed;
    throw HttpRequestError(kind, "Connecting to " + address.host + ":" +
                                     std::to_string(address.port) + " failed: " + e.what());
  }
  socket.set_option(tcp::no_delay(true));
  auto connection = std::make_unique<UpstreamConnection>();
  connection->descriptor = socket.native_handle();
  connection->created = std::chrono::steady_clock::now();
  if (!address.tls) {
    connection->transport = std::make_unique<TcpClientTransport>(std::move(socket));
    co_return connection;
  }
  const HttpClientHandlerSettings& settings = handler.Settings();
  TlsConnectOptions connect{address.host, offer_h2, std::nullopt};
  if (settings.client_certificate) connect.client_certificate = settings.client_certificate();
  std::unique_ptr<TlsClientTransport> tls;
  try {
    tls = std::make_unique<TlsClientTransport>(std::move(socket), handler.Tls(), connect);
  } catch (const CryptoError& e) {
    throw HttpRequestError(Kind::TlsHandshakeFailed, e.what());
  }
  try {
    co_await tls->Tls().HandshakeAsync();
  } catch (const boost::system::system_error& e) {
    if (IsAbort(e.code())) throw;
    switch (tls->Tls().HandshakeFailure()) {
      case tls::TlsHandshakeFailure::CertificateRejected:
        throw HttpRequestError(Kind::CertificateRejected,
                               "The server certificate of '" + address.host + "' was refused.");
      case tls::TlsHandshakeFailure::NoApplicationProtocol:
        // An HTTP/2-only offer to an HTTP/1.1 server: not a TLS problem but a protocol mismatch.
        throw HttpRequestError(
            Kind::ProtocolNotSupported,
            "The server " + address.host + " speaks none of the application protocols offered.");
      default:
        throw HttpRequestError(Kind::TlsHandshakeFailed,
                               "The TLS handshake with " + address.host + " failed: " + e.what());
    }
  }
  connection->alpn = tls->Tls().NegotiatedAlpn();
  connection->transport = std::move(tls);
  co_return connection;
}

}  // namespace

bool UpstreamConnection::LooksIdleAndOpen() const noexcept {
  char byte = 0;
  const ssize_t n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<std::unique_ptr<UpstreamConnection>> ConnectAsync(
    const UpstreamAddress& address, std::shared_ptr<const HttpClientHandler> handler,
    bool offer_h2) {
  auto connect = ConnectWithinTimeAsync(address, *handler, offer_h2);
  auto connection =
      co_await WithCallLimitsAsync(std::move(connect), handler->Settings().connect_timeout, {});
  connection->handler = std::move(handler);
  co_return connection;
}

}  // namespace tallwick::platform::http::client
