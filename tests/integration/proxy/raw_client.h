#pragma once

// Blocking raw-socket clients for the proxy tests: an HTTP/1.1 keep-alive client that checks each
// response, an upgraded (WebSocket) connection that echoes through the worker, a connection
// that sends exact bytes (plain or over TLS) and collects whatever comes back, and one raw
// request with its answer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::testing {

// One keep-alive connection to 127.0.0.1:port.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port);
  // Sends "GET path" with `host` and reads the response; returns its status, or 0 when the
  // connection failed or closed (it is then closed for good).
  int Get(const std::string& host, const std::string& path);
  bool Open() const noexcept { return open_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string buffer_;
  bool open_ = true;
};

// A connection that sent an upgrade request for `path` on `host` and read the answer's head.
class UpgradedClient {
 public:
  UpgradedClient(std::uint16_t port, const std::string& host, const std::string& path = "/ws");
  const std::string& Head() const noexcept { return head_; }
  // Writes `text` and reads as many bytes back; throws on a failed connection.
  std::string Exchange(const std::string& text);
  boost::asio::ip::tcp::socket& Socket() noexcept { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string head_;
  std::string leftover_;
};

// A connection to 127.0.0.1:port, plain or TLS (with the given SNI name; the certificate is not
// checked), for sending bytes exactly as given.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port,
                         std::optional<std::string> tls_server_name = std::nullopt);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Writes `bytes` in pieces that end at the offsets `cuts` (ascending), pausing between pieces
  // (over TLS each piece is a record of its own). False once the peer no longer takes them.
  bool Send(std::string_view bytes, const std::vector<std::size_t>& cuts = {},
            std::chrono::milliseconds pause = std::chrono::milliseconds(2));

  struct Received {
    std::string bytes;
    bool closed = false;  // the peer ended or reset the connection
  };
  // Reads until the peer closes the connection, or until `enough(bytes)` holds and `quiet`
  // passes without more bytes, or until `limit` passes.
  Received Read(const std::function<bool(std::string_view)>& enough,
                std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends `request` on a new connection to 127.0.0.1:port and returns the answer's head and its
// Content-Length body.
std::string RawExchange(std::uint16_t port, const std::string& request);

}  // namespace tallwick::testing
