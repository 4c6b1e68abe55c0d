#include "platform/http/client/upstream_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/async/socket_readiness.h"
#include "platform/crypto/host_name_check.h"
#include "platform/http/client/call_limits.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/http/client/tls_client_context.h"
#include "platform/http/client/uncounted_work.h"
#include "platform/http/transport/tls/tls_client_context.h"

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
  TlsClientTransport(tcp::socket socket, asio::ssl::context& context)
      : executor_(socket.get_executor()), stream_(std::move(socket), context) {}
  asio::ssl::stream<tcp::socket>& Stream() noexcept { return stream_; }
  asio::any_io_executor Executor() const override { return executor_; }
  asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) override {
    boost::system::error_code error;
    const std::size_t n =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                         asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) co_return 0;
    if (error) throw boost::system::system_error(error);
    co_return n;
  }
  asio::awaitable<void> WriteAsync(std::span<const char> data) override {
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                               asio::use_awaitable);
  }
  // A TCP FIN without close_notify: Asio's TLS shutdown would wait for the peer's close_notify,
  // blocking the reading direction that goes on.
  asio::awaitable<void> ShutdownSendAsync() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  void Close() noexcept override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  // On the TCP socket under TLS: a record arriving on an idle connection is the peer's
  // close_notify or nothing this client waits for.
  void WatchIdle(IdleWatchListener& listener, std::uint64_t ticket) override {
    WatchSocket(stream_.next_layer(), peeked_, listener, ticket);
  }
  void StopWatchingIdle() noexcept override { StopWatchingSocket(stream_.next_layer()); }

 private:
  asio::any_io_executor executor_;
  asio::ssl::stream<tcp::socket> stream_;
  char peeked_ = 0;
};

// Prepares the SSL object of a new connection: SNI (not for IP literals), ALPN, the client
// certificate the handler's callback offers for this handshake.
void PrepareHandshake(SSL* ssl, const std::string& host, const HttpClientHandlerSettings& settings,
                      bool offer_h2) {
  if (!tls::IsIpLiteral(host)) {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
  }
  const std::vector<unsigned char> alpn = tls::AlpnWireForm(settings.alpn_protocols, offer_h2);
  if (!alpn.empty()) SSL_set_alpn_protos(ssl, alpn.data(), static_cast<unsigned>(alpn.size()));
  if (!settings.client_certificate) return;
  const std::optional<crypto::Certificate> certificate = settings.client_certificate();
  if (!certificate || !certificate->HasPrivateKey()) return;
  if (SSL_use_certificate(ssl, certificate->NativeHandle()) != 1 ||
      SSL_use_PrivateKey(ssl, certificate->NativePrivateKey()) != 1) {
    throw HttpRequestError(Kind::TlsHandshakeFailed, "The client certificate cannot be used.");
  }
}

// Applies the handler's policy to the certificate the server presented.
void CheckServerCertificate(SSL* ssl, const std::string& host,
                            const HttpClientHandlerSettings& settings) {
  if (settings.accept_any_server_certificate) return;
  crypto::X509Ptr leaf_handle(SSL_get1_peer_certificate(ssl));
  if (!leaf_handle) {
    throw HttpRequestError(Kind::CertificateRejected, "The server sent no certificate.");
  }
  const crypto::Certificate leaf(std::move(leaf_handle));
  const bool host_matches = tls::IsIpLiteral(host) ? crypto::MatchesIpAddress(leaf, host)
                                                   : crypto::MatchesHostName(leaf, host);
  const bool trusted = SSL_get_verify_result(ssl) == X509_V_OK;
  bool accepted = false;
  if (settings.server_certificate_check) {
    std::vector<crypto::Certificate> chain;
    if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* certificate = sk_X509_value(sent, i);
        X509_up_ref(certificate);
        chain.emplace_back(crypto::X509Ptr(certificate));
      }
    }
    accepted = settings.server_certificate_check(
        ServerCertificateInfo{host, leaf, chain, host_matches, trusted});
  } else {
    accepted = trusted && host_matches;
  }
  if (!accepted) {
    throw HttpRequestError(Kind::CertificateRejected,
                           "The server certificate of '" + host + "' was refused.");
  }
}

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
  auto tls = std::make_unique<TlsClientTransport>(
      std::move(socket), const_cast<asio::ssl::context&>(handler.Tls().context));
  SSL* ssl = tls->Stream().native_handle();
  PrepareHandshake(ssl, address.host, handler.Settings(), offer_h2);
  try {
    co_await tls->Stream().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (IsAbort(e.code())) throw;
    // The server speaks none of the protocols offered (an HTTP/2-only offer to an HTTP/1.1
    // server): not a TLS problem but a protocol mismatch.
    if (e.code().category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(e.code().value())) ==
            SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
      throw HttpRequestError(
          Kind::ProtocolNotSupported,
          "The server " + address.host + " speaks none of the application protocols offered.");
    }
    throw HttpRequestError(Kind::TlsHandshakeFailed,
                           "The TLS handshake with " + address.host + " failed: " + e.what());
  }
  CheckServerCertificate(ssl, address.host, handler.Settings());
  const unsigned char* alpn = nullptr;
  unsigned alpn_length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
  if (alpn != nullptr) connection->alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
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
