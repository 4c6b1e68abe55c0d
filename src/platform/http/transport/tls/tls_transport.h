#pragma once

// A TLS connection as a ServerTransport: OpenSSL drives the socket directly through a socket BIO
// (no copies between buffers of ours and OpenSSL's), and idle connections release OpenSSL's
// record buffers. The reactor is only waited on when OpenSSL reports that it would block.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/transport/server_transport.h"
#include "platform/http/transport/tls/handshake_state.h"
#include "platform/http/transport/tls/socket_bio.h"
#include "platform/http/transport/tls/ssl_handles.h"
#include "platform/http/transport/tls/tls_server_context.h"

namespace tallwick::platform::http::tls {

class TlsTransport final : public ServerTransport {
 public:
  TlsTransport(boost::asio::ip::tcp::socket socket, const TlsServerContext& context);
  ~TlsTransport() override;

  // Runs the server side of the handshake. Throws boost::system::system_error whose message
  // names OpenSSL's reason when the handshake fails.
  boost::asio::awaitable<void> HandshakeAsync();

  // After the handshake:
  // The server name the client sent; taken once.
  std::optional<std::string> TakeServerName() noexcept { return std::move(handshake_.sni); }
  std::string NegotiatedAlpn() const;
  // "Tls12" or "Tls13".
  std::string ProtocolName() const;
  // What the selector threw during a failed handshake, if it threw.
  std::exception_ptr SelectionError() const noexcept { return handshake_.selection_error; }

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

 private:
  struct Watch;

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
};

}  // namespace tallwick::platform::http::tls
