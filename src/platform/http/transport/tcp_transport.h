#pragma once

// A plain TCP connection as a ServerTransport: non-blocking system calls first, the reactor only
// when the socket is not ready.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/http/transport/server_transport.h"

namespace tallwick::platform::http {

class TcpTransport final : public ServerTransport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket);
  ~TcpTransport() override;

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

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<Watch> watch_;
};

// Sends a prefix of `buffers` on a socket without waiting: the bytes sent, or -1 with errno set
// (EAGAIN when the socket cannot take more). Never raises SIGPIPE.
long SendSome(int descriptor, ConstBufferSpan buffers) noexcept;

// Closes `socket` with a reset (SO_LINGER with a zero time-out).
void ResetSocket(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace tallwick::platform::http
