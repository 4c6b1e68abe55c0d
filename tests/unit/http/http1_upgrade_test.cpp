// Upgrades: recognition of WebSocket handshakes, 101 with a raw stream, the upgrade limit.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fixtures/server_fixture.h"
#include "test_application.h"
#include "test_clients.h"

namespace tallwick::platform::http::testing {
namespace {

using ::tallwick::testing::ServerFixture;

// Fields of a complete WebSocket handshake. Connection lists keep-alive before Upgrade, so
// recognition must check each token of the list rather than the whole value.
std::vector<std::string> WebSocketHeaders() {
  return {"Host: a", "Connection: keep-alive, Upgrade", "Upgrade: websocket",
          "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
}

// Each case sends one request to /info/ and looks for the is_upgrade and is_websocket flags in the
// body. Connection: upgrade plus an Upgrade field is enough for is_upgrade, even on POST or with
// h2c. is_websocket also needs GET, version 13 and a key. Without the upgrade token in Connection,
// neither flag is set.
TEST(Http1Upgrade, WebSocketHandshakeIsRecognisedOnlyWhenComplete) {
  TestApplication app;
  ServerFixture server(app.Handler());
  const struct {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    bool upgrade;
    bool websocket;
  } cases[] = {
      {"complete", "GET", WebSocketHeaders(), true, true},
      {"case-insensitive tokens",
       "GET",
       {"Host: a", "Connection: UPGRADE", "Upgrade: WebSocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: k"},
       true,
       true},
      {"POST", "POST", WebSocketHeaders(), true, false},
      {"version 8",
       "GET",
       {"Host: a", "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 8",
        "Sec-WebSocket-Key: k"},
       true,
       false},
      {"no key",
       "GET",
       {"Host: a", "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13"},
       true,
       false},
      {"no Connection: upgrade",
       "GET",
       {"Host: a", "Connection: keep-alive", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: k"},
       false,
       false},
      {"another protocol", "GET", {"Host: a", "Connection: upgrade", "Upgrade: h2c"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case keeps one case's request or response from touching the next.
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(MakeRequest(c.method + " /info/ HTTP/1.1", c.headers)));
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find(std::string("is_upgrade=") + (c.upgrade ? "true" : "false")),
              std::string::npos);
    EXPECT_NE(response->body.find(std::string("is_websocket=") + (c.websocket ? "true" : "false")),
              std::string::npos);
  }
}

// "early;" follows the request head in the same send, so the server must pass those bytes to the
// upgraded stream instead of parsing them as another request. The 101 has no Content-Length, and
// the echoed stream returns both parts in order before closing.
TEST(Http1Upgrade, UpgradeHandsOverTheRawStreamIncludingBytesSentEarly) {
  TestApplication app;
  ServerFixture server(app.Handler());
  RawClient client(server.Port());
  // The first stream bytes travel with the request itself.
  ASSERT_TRUE(client.Send(MakeRequest("GET /upgrade HTTP/1.1", WebSocketHeaders()) + "early;"));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 101);
  EXPECT_EQ(response->Header("Connection"), "Upgrade");
  EXPECT_EQ(response->Header("Upgrade"), "echo");
  EXPECT_FALSE(response->Header("Content-Length"));
  ASSERT_TRUE(client.Send("late"));
  // Half-closing the write side lets the echo see end of stream and close, which is what lets
  // ReadUntilClosed return.
  client.ShutdownWrite();
  EXPECT_EQ(client.ReadUntilClosed(), "early;late");
  EXPECT_TRUE(app.Log().WaitFor("upgrade: closed", 5s));
}

// With a limit of 1, the first upgrade holds the only place, so the second gets 503 and its
// connection closes. Closing the first frees the place, but only after it is logged as closed. The
// retry loop therefore allows up to 100 attempts 20 ms apart, about two seconds, for a new upgrade
// to get 101.
TEST(Http1Upgrade, UpgradesPastTheLimitGet503AndFreedPlacesAreReused) {
  ServerLimits limits;
  limits.max_upgraded_connections = 1;
  TestApplication app;
  ServerFixture server(app.Handler(), {.limits = limits});

  auto first = std::make_unique<RawClient>(server.Port());
  ASSERT_TRUE(first->Send(MakeRequest("GET /upgrade HTTP/1.1", WebSocketHeaders())));
  ASSERT_EQ(first->ReadResponse()->status, 101);

  RawClient refused(server.Port());
  ASSERT_TRUE(refused.Send(MakeRequest("GET /upgrade HTTP/1.1", WebSocketHeaders())));
  const auto response = refused.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_TRUE(app.Log().WaitFor("upgrade: refused", 5s));
  EXPECT_TRUE(refused.WaitClosed());

  // Nothing was sent on the upgraded stream, so the echo returns an empty string; reset then
  // closes the client socket and releases the place.
  first->ShutdownWrite();
  EXPECT_EQ(first->ReadUntilClosed(), "");
  first.reset();
  ASSERT_TRUE(app.Log().WaitFor("upgrade: closed", 5s));
  bool upgraded = false;
  for (int attempt = 0; attempt < 100 && !upgraded; ++attempt) {
    RawClient next(server.Port());
    ASSERT_TRUE(next.Send(MakeRequest("GET /upgrade HTTP/1.1", WebSocketHeaders())));
    upgraded = next.ReadResponse()->status == 101;
    if (!upgraded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(upgraded);
}

}  // namespace
}  // namespace tallwick::platform::http::testing
