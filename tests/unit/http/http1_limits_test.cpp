// Time-outs, minimum data rates and connection limits, with limits small enough for a unit test.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "fixtures/server_fixture.h"
#include "test_application.h"
#include "test_clients.h"

namespace tallwick::platform::http::testing {
namespace {

using ::tallwick::testing::ServerFixture;

// Only the time-outs and graces are shortened here; every other field, including max_connections,
// keeps the default of a fresh ServerLimits, so these tests run within a few hundred milliseconds.
ServerLimits ShortLimits() {
  ServerLimits limits;
  limits.request_headers_timeout = 300ms;
  limits.keep_alive_timeout = 300ms;
  limits.min_request_body_grace = 200ms;
  limits.min_response_grace = 200ms;
  limits.tls_handshake_timeout = 300ms;
  return limits;
}

// A complete, valid request for the always-answering /hello route, used to show that other clients
// are still served while a limit is being enforced.
std::string HelloRequest() {
  return MakeRequest("GET /hello HTTP/1.1", {"Host: a"});
}

// The slow client's head starts validly but never ends, so only the 300 ms head time-out can end
// it; with one byte per round it is never idle long enough for an idle check to fire.
TEST(Http1Limits, SlowlorisIsCutOffAtTheHeaderTimeoutWhileOthersAreServed) {
  TestApplication app;
  ServerFixture server(app.Handler(), {.limits = ShortLimits()});

  RawClient slow(server.Port());
  ASSERT_TRUE(slow.Send("GET /hello HTTP/1.1\r\nHost: a\r\n"));
  // A header byte every 50 ms: the connection is never idle, but the head never completes.
  bool cut_off = false;
  // At most 100 rounds of roughly 50 ms each bounds the test to about 5 s, while the 300 ms
  // time-out should end it after about six rounds.
  for (int i = 0; i < 100 && !cut_off; ++i) {
    // A failed write means the server has already closed the slow connection.
    if (!slow.Send("X")) {
      cut_off = true;
      break;
    }
    // A fresh connection is opened and served every round, which shows the slow one does not block
    // the accept loop or other connections.
    RawClient other(server.Port());
    ASSERT_TRUE(other.Send(HelloRequest()));
    const auto response = other.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // WaitClosed both paces the loop at about 50 ms per round and detects the cut-off.
    cut_off = slow.WaitClosed(50ms);
  }
  EXPECT_TRUE(cut_off);
}

// One connection never sends a byte and the other goes idle after a full exchange; both should
// close after their 300 ms time-outs, and 5 s leaves ample margin.
TEST(Http1Limits, SilentNewConnectionAndIdleKeepAliveConnectionAreClosed) {
  TestApplication app;
  ServerFixture server(app.Handler(), {.limits = ShortLimits()});
  RawClient silent(server.Port());
  RawClient idle(server.Port());
  ASSERT_TRUE(idle.Send(HelloRequest()));
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_TRUE(silent.WaitClosed(5s));
  EXPECT_TRUE(idle.WaitClosed(5s));
}

// The head announces 100000 bytes, but the body then trickles at about one byte per 50 ms, roughly
// 20 bytes per second, long after the 200 ms body grace.
TEST(Http1Limits, SlowRequestBodyIsCutOffAndTheHandlerSeesTheAbort) {
  TestApplication app;
  ServerFixture server(app.Handler(), {.limits = ShortLimits()});
  RawClient client(server.Port());
  ASSERT_TRUE(
      client.Send(MakeRequest("POST /sink HTTP/1.1", {"Host: a", "Content-Length: 100000"})));
  bool cut_off = false;
  for (int i = 0; i < 200 && !cut_off; ++i) {
    // A failed write also means the server closed the connection; the check below then confirms it
    // within a second.
    if (!client.Send("x")) break;
    cut_off = client.WaitClosed(50ms);
  }
  EXPECT_TRUE(cut_off || client.WaitClosed(1s));
  // The /sink handler logs its abort only when its body read fails, so this proves the cut-off
  // reached the application and not just the socket.
  EXPECT_TRUE(app.Log().WaitFor("sink: aborted", 5s));
}

// 4 MiB in a single write over loopback arrives far faster than any minimum rate, so the body
// grace must not end the request.
TEST(Http1Limits, BodyAtAGoodRateIsNotCutOff) {
  TestApplication app;
  ServerFixture server(app.Handler(), {.limits = ShortLimits()});
  RawClient client(server.Port());
  const std::string body(4 * 1024 * 1024, 'b');
  ASSERT_TRUE(client.Send(MakeRequest(
      "POST /sink HTTP/1.1", {"Host: a", "Content-Length: " + std::to_string(body.size())}, body)));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // /sink logs the number of body bytes it read, so all 4194304 must have arrived.
  EXPECT_TRUE(app.Log().WaitFor("sink: " + std::to_string(body.size()), 5s));
}

TEST(Http1Limits, ReaderThatStopsReadingIsCutOffOnlyWhileDataWaits) {
  TestApplication app;
  ServerFixture server(app.Handler(), {.limits = ShortLimits()});
  RawClient client(server.Port());
  // With a 4096-byte receive buffer the kernel queues little, so the server's writes start waiting
  // soon after the client stops reading.
  client.SetReceiveBuffer(4096);
  // Idle between requests longer than the response grace: not a slow reader, nothing waits.
  ASSERT_TRUE(client.Send(HelloRequest()));
  ASSERT_TRUE(client.ReadResponse());
  // 250 ms is longer than the 200 ms response grace, yet nothing is queued for the client, so no
  // rate check may apply.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(client.Send(HelloRequest()));
  ASSERT_TRUE(client.ReadResponse());
  // 64 MiB the client does not read: the server's writes wait, and the grace runs out.
  ASSERT_TRUE(client.Send(MakeRequest("GET /big HTTP/1.1", {"Host: a"})));
  EXPECT_TRUE(app.Log().WaitFor("big: aborted", 5s));
  const std::string received = client.ReadUntilClosed(5s);
  // Anything under 64 MiB shows the server gave up before writing the whole response.
  EXPECT_LT(received.size(), 64u * 1024 * 1024);
}

TEST(Http1Limits, ConnectionsPastTheLimitAreClosedAtOnceAndOthersGoOn) {
  ServerLimits limits;
  // With a cap of two, the third connection below is the first one past the limit.
  limits.max_connections = 2;
  TestApplication app;
  ServerFixture server(app.Handler(), {.limits = limits});
  // The first client lives on the heap so it can be closed in the middle of the test with reset().
  auto first = std::make_unique<RawClient>(server.Port());
  RawClient second(server.Port());
  // Both connections complete an exchange first, so the server has surely counted them before the
  // extra one arrives.
  for (RawClient* c : {first.get(), &second}) {
    ASSERT_TRUE(c->Send(HelloRequest()));
    ASSERT_TRUE(c->ReadResponse());
  }
  RawClient extra(server.Port());
  // The result is ignored because the server may close the extra connection before or during this
  // write.
  extra.Send(HelloRequest());
  // An empty string means the connection closed without any response bytes at all.
  EXPECT_EQ(extra.ReadUntilClosed(5s), "");

  // Refusing the extra connection left the existing ones untouched.
  ASSERT_TRUE(second.Send(HelloRequest()));
  ASSERT_TRUE(second.ReadResponse());

  // Once a connection ends, its place is free again.
  first.reset();
  bool served = false;
  // The server may notice the first client's close only some time later; each failed attempt's
  // client closes at the end of its iteration, freeing its own place again.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawClient next(server.Port());
    next.Send(HelloRequest());
    served = next.ReadResponse(false, 1s).has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(Http1Limits, StoppingClosesIdleConnectionsAndLetsTheBusyOneFinish) {
  TestApplication app;
  ServerFixture server(app.Handler());
  RawClient idle(server.Port());
  ASSERT_TRUE(idle.Send(HelloRequest()));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient busy(server.Port());
  ASSERT_TRUE(busy.Send(MakeRequest("GET /gate HTTP/1.1", {"Host: a"})));
  ASSERT_TRUE(app.Log().WaitFor("gate: waiting", 5s));

  // Stop blocks until the busy connection finishes or 30 s pass, so it runs on its own thread
  // while this thread drives the clients.
  std::thread stopper([&] { server.Stop(30s); });
  // The idle connection closes while the gated handler is still blocked, showing that idle
  // connections are not kept until the grace ends.
  EXPECT_TRUE(idle.WaitClosed(5s));
  // Releasing the gate lets the /gate handler answer with the body "released".
  app.OpenGate();
  const auto response = busy.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "released");
  // A response finished during stopping announces the close, so the client does not send another
  // request.
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(5s));
  stopper.join();
  // Once Stop has returned the listener is gone, and RawClient's constructor throws
  // std::runtime_error when it cannot connect.
  EXPECT_THROW(RawClient late(server.Port()), std::runtime_error);
}

TEST(Http1Limits, StoppingClosesWhatIsLeftWhenTheGraceRunsOut) {
  TestApplication app;
  ServerFixture server(app.Handler());
  RawClient busy(server.Port());
  ASSERT_TRUE(busy.Send(MakeRequest("GET /gate HTTP/1.1", {"Host: a"})));
  ASSERT_TRUE(app.Log().WaitFor("gate: waiting", 5s));
  // The gate is never opened, so the 100 ms grace runs out with the handler still blocked.
  server.Stop(100ms);
  EXPECT_TRUE(app.Log().WaitFor("gate: aborted", 5s));
  EXPECT_TRUE(busy.WaitClosed(5s));
  // No connection may outlive the grace once Stop has returned.
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace tallwick::platform::http::testing
