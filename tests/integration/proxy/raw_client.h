#pragma once

// Blocking raw-socket clients for the proxy tests: an HTTP/1.1 keep-alive client that checks each
// response, an upgraded (WebSocket) connection that echoes through the worker, and one raw
// request with its answer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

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

// Sends `request` on a new connection to 127.0.0.1:port and returns the answer's head and its
// Content-Length body.
std::string RawExchange(std::uint16_t port, const std::string& request);

}  // namespace tallwick::testing
