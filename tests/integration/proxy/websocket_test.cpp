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
#include "raw_client.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ProxyWebSocket, TunnelsBothWaysAndEndsWithTheClient) {
  TestUpstream upstream("ws");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"ws.test"},
                 .destinations = {upstream.Address()},
                 .features = models::SiteFeatures::EnableWebSockets}});

  UpgradedClient client(worker.HttpPort(), "ws.test");
  ASSERT_TRUE(client.Head().starts_with("HTTP/1.1 101")) << client.Head();
  EXPECT_NE(client.Head().find("pgrade: websocket"), std::string::npos) << client.Head();
  EXPECT_EQ(client.Exchange("first message"), "first message");
  const std::string big(300 * 1024, 'w');
  EXPECT_EQ(client.Exchange(big), big);

  // The client ends its side: the upstream sees the end, ends its own, and the client reads EOF.
  client.Socket().shutdown(tcp::socket::shutdown_send);
  std::array<char, 16> rest{};
  boost::system::error_code error;
  const std::size_t n = client.Socket().read_some(asio::buffer(rest), error);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(error, asio::error::eof);
}

TEST(ProxyWebSocket, AnUpstreamThatRefusesTheUpgradeAnswersNormally) {
  TestUpstream upstream("plain");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"ws.test"},
                 .destinations = {upstream.Address()},
                 .features = models::SiteFeatures::EnableWebSockets}});
  // /status/403 ignores the upgrade and answers 403.
  UpgradedClient client(worker.HttpPort(), "ws.test", "/status/403");
  const std::string& head = client.Head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
}

}  // namespace
}  // namespace tallwick::testing
