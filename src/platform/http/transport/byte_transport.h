#pragma once

// A connected byte stream (TCP, or TLS over TCP): what an HTTP/2 connection reads and writes, and
// what an upgraded (WebSocket) exchange leaves on either side, the server's connection from its
// client and the client's connection to its upstream, so a tunnel relays between two of one kind.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>

namespace tallwick::platform::http {

class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  // The executor of the connection's I/O thread; every operation runs there.
  virtual boost::asio::any_io_executor Executor() const = 0;
  // Reads at least one byte; 0 when the peer closed. Throws boost::system::system_error (an
  // upgraded upstream connection: HttpRequestError, ConnectionReset).
  virtual boost::asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) = 0;
  // Writes all of data. Throws as ReadSomeAsync does.
  virtual boost::asio::awaitable<void> WriteAsync(std::span<const char> data) = 0;
  // Ends the sending direction after the last write (TLS close_notify, then a TCP FIN), so the
  // peer sees the end of the stream while this side still reads. Does nothing unless overridden.
  virtual boost::asio::awaitable<void> ShutdownSendAsync() { co_return; }
  // Closes at once; pending operations complete with an error.
  virtual void Close() noexcept = 0;
};

}  // namespace tallwick::platform::http
