// WebSocket upgrades tunnelled through the worker to an upstream that echoes the raw stream.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_harness.h"
#include "raw_client.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Once the upgrade succeeds, the upstream echoes the raw bytes back, so each Exchange should
// return exactly what it sent.
TEST(ProxyWebSocket, TunnelsBothWaysAndEndsWithTheClient) {
  TestUpstream upstream("ws");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"ws.test"},
                 .destinations = {upstream.Address()},
                 .features = models::SiteFeatures::EnableWebSockets}});

  // Head is read right after construction, so the constructor has already sent the handshake and
  // received the response head.
  UpgradedClient client(worker.HttpPort(), "ws.test");
  ASSERT_TRUE(client.Head().starts_with("HTTP/1.1 101")) << client.Head();
  // "pgrade" without its first letter matches the header name whether it is sent as "Upgrade" or
  // "upgrade".
  EXPECT_NE(client.Head().find("pgrade: websocket"), std::string::npos) << client.Head();
  EXPECT_EQ(client.Exchange("first message"), "first message");
  const std::string big(300 * 1024, 'w');
  // 300 KiB (307200 bytes) checks that a payload far larger than a single read comes back whole
  // and in order.
  EXPECT_EQ(client.Exchange(big), big);

  // The client ends its side: the upstream sees the end, ends its own, and the client reads EOF.
  client.Socket().shutdown(tcp::socket::shutdown_send);
  std::array<char, 16> rest{};
  boost::system::error_code error;
  // Zero bytes with eof means nothing else was pending and the worker closed the client's side.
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

// Upgrade requests that are not a valid WebSocket handshake go upstream as ordinary requests,
// without Upgrade, Connection or HTTP2-Settings, whether or not the site allows WebSockets; the
// site's WebSocket switch answers only real handshakes.
TEST(ProxyWebSocket, OnlyValidHandshakesAreUpgraded) {
  TestUpstream upstream("ws");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"ws.test"},
                 .destinations = {upstream.Address()},
                 .features = models::SiteFeatures::EnableWebSockets},
                {.hosts = {"nows.test"}, .destinations = {upstream.Address()}}});
  // Both fragments end in CRLF so they can be concatenated into each case's head.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  struct Case {
    const char* name;
    std::string head;  // after the request line and Host
    const char* status_on_ws;
    const char* status_on_nows;
  };
  // Only the full GET handshake with a key and version 13 gets a special answer: 101 where
  // WebSockets are enabled, 426 where they are not. Every other case is expected to be forwarded
  // as a normal request and get 200.
  const std::vector<Case> cases = {
      {"valid handshake", upgrade + key + "Sec-WebSocket-Version: 13\r\n", "101", "426"},
      {"no key", upgrade + "Sec-WebSocket-Version: 13\r\n", "200", "200"},
      {"version 8", upgrade + key + "Sec-WebSocket-Version: 8\r\n", "200", "200"},
      {"POST", upgrade + key + "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n", "200", "200"},
      {"h2c",
       "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__"
       "\r\n",
       "200", "200"},
  };
  for (const Case& c : cases) {
    for (const char* host : {"ws.test", "nows.test"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + host);
      // "POST" is the only case sent with POST; its Content-Length: 0 makes the head a complete
      // request.
      const std::string method = c.name == std::string("POST") ? "POST" : "GET";
      const std::string answer = RawExchange(
          worker.HttpPort(), method + " /ws HTTP/1.1\r\nHost: " + host + "\r\n" + c.head + "\r\n");
      const char* status = host == std::string("ws.test") ? c.status_on_ws : c.status_on_nows;
      EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + status)) << answer;
      // The 101 and 426 answers do not carry the upstream's report, so only 200 responses are
      // inspected further.
      if (std::string(status) != "200") continue;
      EXPECT_NE(answer.find("upstream=ws method=" + method), std::string::npos) << answer;
      // The upstream lists the headers it received as x-seen-*. Their absence shows the worker
      // stripped Upgrade, Connection and HTTP2-Settings before forwarding.
      for (const char* dropped : {"x-seen-upgrade", "x-seen-connection", "x-seen-http2-settings"}) {
        EXPECT_EQ(answer.find(dropped), std::string::npos) << dropped << "\n" << answer;
      }
    }
  }
}

// The tunnel relays between two byte streams of one kind, whatever each runs over: TLS from the
// client and plain to the destination, plain from the client and TLS to the destination, and TLS
// on both sides.
TEST(ProxyWebSocket, TunnelsOverTlsOnEitherSide) {
  // secure's certificate is issued for localhost and dialled through Address("localhost"), with
  // origin_ca pinned, so the worker's TLS leg verifies.
  const TestCa origin_ca = TestCa::CreateRoot("Origin CA");
  TestUpstream plain("ws-plain");
  TestUpstream secure("ws-tls", origin_ca.IssueServer({"localhost"}));
  ProxyHarness worker;
  worker.Apply({{.hosts = {"plain.test"},
                 .destinations = {plain.Address()},
                 .features = models::SiteFeatures::EnableWebSockets},
                {.hosts = {"secure.test"},
                 .destinations = {secure.Address("localhost")},
                 .features = models::SiteFeatures::EnableWebSockets,
                 .upstream_ca_pems = {origin_ca.AuthorityPem()}}});
  struct Case {
    const char* host;
    bool client_tls;
  };
  // These three pairs cover TLS on the client side only, on the destination side only, and on
  // both.
  for (const Case& c :
       std::vector<Case>{{"plain.test", true}, {"secure.test", false}, {"secure.test", true}}) {
    SCOPED_TRACE(std::string(c.host) +
                 (c.client_tls ? " from a TLS client" : " from a plain client"));
    // The host name is passed only for TLS connections; plain connections get nullopt.
    RawConnection client(c.client_tls ? worker.HttpsPort() : worker.HttpPort(),
                         c.client_tls ? std::optional<std::string>(c.host) : std::nullopt);
    ASSERT_TRUE(client.Send(std::string("GET /ws HTTP/1.1\r\nHost: ") + c.host +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n"));
    // The response head is complete once the blank line that ends it has arrived.
    const auto ends_head = [](std::string_view bytes) {
      return bytes.find("\r\n\r\n") != std::string_view::npos;
    };
    const RawConnection::Received head = client.Read(ends_head, 100ms, 10s);
    ASSERT_TRUE(head.bytes.starts_with("HTTP/1.1 101")) << head.bytes;

    const std::string message(100 * 1024, 'm');
    ASSERT_TRUE(client.Send(message));
    // Reading stops once at least message.size() bytes have arrived. Any extra bytes would make
    // the equality below fail.
    const RawConnection::Received echo = client.Read(
        [&](std::string_view bytes) { return bytes.size() >= message.size(); }, 50ms, 10s);
    EXPECT_EQ(echo.bytes, message);
  }
}

}  // namespace
}  // namespace tallwick::testing
