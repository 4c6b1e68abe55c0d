#pragma once

// A TLS connection, server or client side, as a ServerTransport: OpenSSL drives the socket
// directly through a socket BIO (no copies between buffers of ours and OpenSSL's), and idle
// connections release OpenSSL's record buffers. The reactor is only waited on when OpenSSL reports
// that it would block. The two sides differ only in their context and their handshake's
// callbacks: the server picks its certificate and ALPN protocol, the client checks the server's
// certificate.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/transport/server_transport.h"
#include "platform/http/transport/tls/handshake_state.h"
#include "platform/http/transport/tls/socket_bio.h"
#include "platform/http/transport/tls/ssl_handles.h"
#include "platform/http/transport/tls/tls_client_context.h"
#include "platform/http/transport/tls/tls_server_context.h"

namespace tallwick::platform::http::tls {

// Why a handshake failed, where the caller acts on the reason.
enum class TlsHandshakeFailure {
  None,
  // Client: the server's certificate was refused.
  CertificateRejected,
  // Client: the server speaks none of the application protocols offered.
  NoApplicationProtocol,
  // Anything else: the peer's alert, a protocol error, a closed or reset connection.
  Other,
};

class TlsTransport final : public ServerTransport {
 public:
  // The server side of an accepted connection. Throws CryptoError.
  TlsTransport(boost::asio::ip::tcp::socket socket, const TlsServerContext& context);
  // The client side of a connection to `connect.host`. Throws CryptoError. `context` must
  // outlive the transport.
  TlsTransport(boost::asio::ip::tcp::socket socket, const TlsClientContext& context,
               const TlsConnectOptions& connect);
  ~TlsTransport() override;

  // Runs the handshake of the transport's side. Throws boost::system::system_error whose message
  // names OpenSSL's reason when the handshake fails; HandshakeFailure() then tells why.
  boost::asio::awaitable<void> HandshakeAsync();
  TlsHandshakeFailure HandshakeFailure() const noexcept { return failure_; }

  // After the handshake:
  // Server: the server name the client sent; taken once.
  std::optional<std::string> TakeServerName() noexcept { return std::move(handshake_.sni); }
  std::string NegotiatedAlpn() const;
  // "Tls12" or "Tls13".
  std::string ProtocolName() const;
  // What the selector (server) or the certificate check (client) threw during a failed
  // handshake, if it threw.
  std::exception_ptr SelectionError() const noexcept { return handshake_.callback_error; }

  boost::asio::any_io_executor Executor() const override;
  std::optional<std::size_t> TryReadSome(std::span<char> buffer) override;
  boost::asio::awaitable<void> WaitReadableAsync() override;
  std::size_t TryWriteSome(ConstBufferSpan buffers) override;
  boost::asio::awaitable<void> WaitWritableAsync() override;
  boost::asio::awaitable<void> ShutdownSendAsync() override;
  void WatchPeerClose(PeerCloseListener& listener) override;
  void StopWatching() noexcept override;
  void Close() noexcept override;
  bool IsOpen() const noexcept override;
  void Reset() noexcept override;
  void CloseGracefully() noexcept override;
  boost::asio::ip::tcp::socket& Socket() noexcept override { return socket_; }
  bool HasBufferedInput() const noexcept override;
  // Whether input read ahead of what was handed out holds more than handshake records (session
  // tickets, processed here): application data, the peer's close_notify or a partial record.
  // Never waits; reads the socket only while a record is partly buffered.
  bool HasUnreadRecords() noexcept;

 private:
  struct Watch;

  // Connects the SSL to the socket and the handshake state.
  void Attach();
  // Waits for what OpenSSL asked for (SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE).
  boost::asio::awaitable<void> WaitSocketAsync(int ssl_error);
  void StartWatch();

  // Declaration order matters: the SSL (and its BIO) go before the socket they use.
  boost::asio::ip::tcp::socket socket_;
  SocketBioSource bio_source_{socket_, idle_};
  TlsHandshakeState handshake_;
  SslPtr ssl_;
  std::shared_ptr<Watch> watch_;
  // What the last read and the last write that could not go on waited for.
  int read_wants_ = SSL_ERROR_WANT_READ;
  int write_wants_ = SSL_ERROR_WANT_WRITE;
  // Whether the last read would have blocked: what OpenSSL holds unprocessed is then an
  // incomplete record.
  bool read_blocked_ = false;
  TlsHandshakeFailure failure_ = TlsHandshakeFailure::None;
};

}  // namespace tallwick::platform::http::tls
