// WebSocket upgrades tunnelled through the worker to an upstream that echoes the raw stream.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "proxy_harness.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client connection that sent the upgrade request and read the answer's head.
struct UpgradedClient {
  asio::io_context io;
  tcp::socket socket{io};
  std::string head;
  std::string leftover;

  explicit UpgradedClient(std::uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(std::string(kUpgrade)));
    asio::streambuf buffer;
    const std::size_t n = asio::read_until(socket, buffer, "\r\n\r\n");
    const std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    head = all.substr(0, n);
    leftover = all.substr(n);
  }

  std::string Exchange(const std::string& text) {
    asio::write(socket, asio::buffer(text));
    std::string received = leftover;
    leftover.clear();
    while (received.size() < text.size()) {
      std::array<char, 4096> chunk{};
      const std::size_t n = socket.read_some(asio::buffer(chunk));
      received.append(chunk.data(), n);
    }
    return received;
  }
};

TEST(ProxyWebSocket, TunnelsBothWaysAndEndsWithTheClient) {
  TestUpstream upstream("ws");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"ws.test"},
                 .destinations = {upstream.Address()},
                 .features = models::SiteFeatures::EnableWebSockets}});

  UpgradedClient client(worker.HttpPort());
  ASSERT_TRUE(client.head.starts_with("HTTP/1.1 101")) << client.head;
  EXPECT_NE(client.head.find("pgrade: websocket"), std::string::npos) << client.head;
  EXPECT_EQ(client.Exchange("first message"), "first message");
  const std::string big(300 * 1024, 'w');
  EXPECT_EQ(client.Exchange(big), big);

  // The client ends its side: the upstream sees the end, ends its own, and the client reads EOF.
  client.socket.shutdown(tcp::socket::shutdown_send);
  std::array<char, 16> rest{};
  boost::system::error_code error;
  const std::size_t n = client.socket.read_some(asio::buffer(rest), error);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(error, asio::error::eof);
}

TEST(ProxyWebSocket, AnUpstreamThatRefusesTheUpgradeAnswersNormally) {
  TestUpstream upstream("plain");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"ws.test"},
                 .destinations = {upstream.Address()},
                 .features = models::SiteFeatures::EnableWebSockets}});
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), worker.HttpPort()));
  // /status/403 ignores the upgrade and answers 403.
  std::string request = kUpgrade;
  request.replace(request.find("/ws"), 3, "/status/403");
  asio::write(socket, asio::buffer(request));
  asio::streambuf buffer;
  asio::read_until(socket, buffer, "\r\n\r\n");
  const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
}

}  // namespace
}  // namespace tallwick::testing
