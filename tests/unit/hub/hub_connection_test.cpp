// The hub connection against a Beast WebSocket server over TLS with a client certificate:
// negotiation, handshake, dispatch of invocations, keep-alive and server time-out, close
// messages, automatic reconnection and stopping.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "hub_test_support.h"
#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/hub/hub_protocol.h"

namespace tallwick::platform::hub::testing {
namespace {

namespace asio = boost::asio;

// Record appends this byte after each JSON text, and the client splits incoming data into records
// at it.
constexpr std::string_view kRs = "\x1e";

std::string Record(std::string_view json) {
  return std::string(json) + std::string(kRs);
}

// Records sent by the client other than pings.
std::vector<std::string> NonPingRecords(const ServerSocket& socket) {
  // Only records equal to that exact ping text are dropped, so a ping with other spacing or fields
  // is kept.
  std::vector<std::string> out;
  for (std::string& record : socket.Records()) {
    if (record != R"({"type":6})") out.push_back(std::move(record));
  }
  return out;
}

// Collects the events of a connection.
struct Events {
  // One entry per invocation, each holding the raw JSON text of every argument.
  std::vector<std::vector<std::string>> invocations;
  std::vector<std::string> reconnecting;  // failure texts
  std::vector<std::optional<std::string>> reconnected;
  std::vector<std::string> closed;  // failure texts ("" for none)
  // Kept in the same order as closed, so a test can rethrow a failure and check its type.
  std::vector<std::exception_ptr> closed_failures;

  // Each handler captures this, so the Events object must outlive the connection's use of the
  // handlers.
  void Attach(HubConnection& connection, const std::string& method = "configHint") {
    connection.On(method, [this](std::vector<std::string> arguments) -> asio::awaitable<void> {
      invocations.push_back(std::move(arguments));
      co_return;
    });
    connection.OnReconnecting(
        [this](std::exception_ptr failure) { reconnecting.push_back(What(failure)); });
    connection.OnReconnected([this](std::optional<std::string> id) -> asio::awaitable<void> {
      reconnected.push_back(std::move(id));
      co_return;
    });
    connection.OnClosed([this](std::exception_ptr failure) -> asio::awaitable<void> {
      closed.push_back(What(failure));
      closed_failures.push_back(failure);
      co_return;
    });
  }
};

// Starts, negotiates and connects with the client certificate; invocations reach the handler
// registered for their target whatever the letter case, with each argument's JSON text exactly
// as sent; an invocation with an id is completed; a close message with an error closes the
// connection with a HubError.
TEST(HubConnection, StartsDispatchesAndClosesWithTheServersError) {
  HubTest test;
  TestHubServer server(test.authority);
  // The hub path carries a query, so the checks below can confirm that both the negotiation and
  // the WebSocket request keep tenant=a.
  HubConnection connection(test.io.get_executor(), test.Options(server, "/worker/hub?tenant=a"),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    EXPECT_EQ(connection.State(), HubConnectionState::Connected);
    EXPECT_EQ(connection.ConnectionId(), "connection-1");
    ServerSocket socket = server.Sockets().at(0);
    // The target is in capitals while the handler was registered as configHint. The arguments mix
    // an object, a number, an escaped string, null and a nested array, to check that each one is
    // passed on as its exact text.
    socket.Send(Record(
        R"({"type":1,"target":"CONFIGHINT","arguments":[{"EventType":1,"siteId":"a b"},42,"x\u0041",null,[true,{"k":[]}]]})"));
    // This invocation has an id, so the client must answer it with a completion record of type 3
    // carrying the same id.
    socket.Send(Record(R"({"type":1,"invocationId":"7","target":"confighint","arguments":[]})"));
    // Waiting for the completion before sending the close keeps the two in a fixed order.
    EXPECT_TRUE(co_await Eventually([&] { return NonPingRecords(socket).size() == 1; }));
    // A close message with an error ends the connection without a reconnect, which is why
    // reconnecting stays empty.
    socket.Send(Record(R"({"type":7,"error":"boom"})"));
    EXPECT_TRUE(co_await Eventually([&] { return events.closed.size() == 1; }));
    EXPECT_EQ(connection.State(), HubConnectionState::Disconnected);
    EXPECT_EQ(connection.ConnectionId(), std::nullopt);
    EXPECT_TRUE(co_await Eventually([&] { return socket.Ended(); }));
  }());
  ASSERT_EQ(events.invocations.size(), 2u);
  EXPECT_EQ(events.invocations[0],
            (std::vector<std::string>{R"({"EventType":1,"siteId":"a b"})", "42", R"("x\u0041")",
                                      "null", R"([true,{"k":[]}])"}));
  EXPECT_TRUE(events.invocations[1].empty());
  EXPECT_EQ(NonPingRecords(server.Sockets().at(0)),
            (std::vector<std::string>{R"({"type":3,"invocationId":"7"})"}));
  ASSERT_EQ(events.closed.size(), 1u);
  EXPECT_EQ(events.closed[0], "Server returned an error on close: boom");
  EXPECT_THROW(std::rethrow_exception(events.closed_failures[0]), HubError);
  EXPECT_TRUE(events.reconnecting.empty());

  // Two requests: the negotiation POST, with negotiateVersion=1 placed before the caller's query,
  // then the WebSocket GET, with the negotiated token appended as id.
  const std::vector<SeenRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/worker/hub/negotiate?negotiateVersion=1&tenant=a");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/worker/hub?tenant=a&id=token-1");
  EXPECT_EQ(requests[1].Header("Sec-WebSocket-Version"), "13");
  for (const SeenRequest& request : requests)
    EXPECT_EQ(request.client_subject, "hub-test-worker");
  EXPECT_EQ(server.Handshakes(),
            (std::vector<std::string>{Record(R"({"protocol":"json","version":1})")}));
  // At least one certificate check ran during the TLS connection.
  EXPECT_GE(test.certificate_checks->load(), 1);
}

// What StartAsync throws, and that a failed start leaves the connection Disconnected without a
// closed event.
template <typename Error>
std::string StartFailure(HubTest& test, HubConnection& connection, Events& events) {
  // Only Error is caught. Any other exception, or a start that succeeds, is reported as a test
  // failure, and the returned text is then empty.
  std::string message;
  test.Run([&]() -> asio::awaitable<void> {
    try {
      co_await connection.StartAsync();
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      message = e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure: " << e.what();
    }
  }());
  EXPECT_EQ(connection.State(), HubConnectionState::Disconnected);
  EXPECT_TRUE(events.closed.empty());
  return message;
}

// A redirect answer is followed with its token (on the next negotiation and on the WebSocket);
// an error answer, a server without the WebSocket transport and endless redirects fail the start.
TEST(HubConnection, FollowsRedirectsAndFailsOnRefusedNegotiations) {
  HubTest test;
  TestHubServer server(test.authority);
  // Only the first negotiation redirects. The second must carry the redirect's token as a bearer
  // header, and the default answer for number 2 yields connection-2 and token-2.
  server.OnNegotiate([&](const SeenRequest& request, int number) {
    if (number == 1) {
      return NegotiateAnswer{
          200, R"({"url":")" + server.Url("/moved") + R"(","accessToken":"secret-1"})"};
    }
    EXPECT_EQ(request.Header("Authorization"), "Bearer secret-1");
    return TestHubServer::DefaultNegotiateAnswer(number);
  });
  {
    HubConnection connection(test.io.get_executor(), test.Options(server),
                             test.logs.factory.CreateLogger("Hub"));
    test.Run(connection.StartAsync());
    EXPECT_EQ(connection.ConnectionId(), "connection-2");
    const std::vector<SeenRequest> requests = server.Requests();
    // Three requests: the original negotiation, the one at the redirect's URL, and the WebSocket
    // request at /moved.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/hub/negotiate?negotiateVersion=1");
    EXPECT_EQ(requests[1].target, "/moved/negotiate?negotiateVersion=1");
    EXPECT_EQ(requests[2].target, "/moved?id=token-2");
    EXPECT_EQ(requests[2].Header("Authorization"), "Bearer secret-1");
    test.Run(connection.StopAsync());
  }

  struct Case {
    const char* name;
    std::function<NegotiateAnswer(const SeenRequest&, int)> answer;
    const char* message;
  };
  // Each case installs its answer on the shared server and starts a fresh connection; it passes
  // when the failure text contains the case's fragment.
  const std::vector<Case> cases = {
      {"an error answer",
       [](const SeenRequest&, int) {
         return NegotiateAnswer{200, R"({"error":"Go away."})"};
       },
       "Go away."},
      {"no WebSockets",
       [](const SeenRequest&, int) {
         return NegotiateAnswer{
             200,
             R"({"connectionId":"c","connectionToken":"t","negotiateVersion":1,)"
             R"("availableTransports":[{"transport":"LongPolling","transferFormats":["Text"]}]})"};
       },
       "WebSockets"},
      {"a redirect from https to http",
       [&](const SeenRequest&, int) {
         // The redirect points to an http URL, and the start refuses it with "not an https URL".
         return NegotiateAnswer{
             200, R"({"url":"http://localhost:)" + std::to_string(server.Port()) + R"(/hub"})"};
       },
       "not an https URL"},
      {"endless redirects",
       [&](const SeenRequest&, int) {
         // Every answer redirects again, so only the client's redirect limit ends the loop.
         return NegotiateAnswer{200, R"({"url":")" + server.Url("/again") + R"("})"};
       },
       "Negotiate redirection limit exceeded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.OnNegotiate(c.answer);
    HubConnection connection(test.io.get_executor(), test.Options(server),
                             test.logs.factory.CreateLogger("Hub"));
    Events events;
    events.Attach(connection);
    EXPECT_NE(StartFailure<HubError>(test, connection, events).find(c.message), std::string::npos);
  }
}

TEST(HubConnection, AFailedNegotiationStatusFailsTheStart) {
  HubTest test;
  TestHubServer server(test.authority);
  // The status appears in the failure text, so "503" is searched for there.
  server.OnNegotiate([](const SeenRequest&, int) { return NegotiateAnswer{503, "busy"}; });
  HubConnection connection(test.io.get_executor(), test.Options(server),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  EXPECT_NE(StartFailure<http::client::HttpRequestError>(test, connection, events).find("503"),
            std::string::npos);
}

// A negotiation answer over 1 MiB is not read to its end.
TEST(HubConnection, AnOversizedNegotiationAnswerFailsTheStart) {
  HubTest test;
  TestHubServer server(test.authority);
  server.OnNegotiate([](const SeenRequest&, int) {
    // 1100 * 1024 gives 1,126,400 bytes of padding, past 1 MiB (1,048,576 bytes).
    return NegotiateAnswer{200, R"({"padding":")" + std::string(1100 * 1024, 'a') + R"("})"};
  });
  HubConnection connection(test.io.get_executor(), test.Options(server),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  EXPECT_NE(StartFailure<HubProtocolError>(test, connection, events).find("limit"),
            std::string::npos);
}

// The custom server-certificate check decides: a check that refuses fails the start.
TEST(HubConnection, ARefusedServerCertificateFailsTheStart) {
  HubTest test;
  TestHubServer server(test.authority);
  HubConnectionOptions options = test.Options(server);
  // The check runs during the TLS handshake, so a refusal leaves the server with no HTTP request
  // at all.
  options.transport.server_certificate_check = [](const http::client::ServerCertificateInfo&) {
    return false;
  };
  HubConnection connection(test.io.get_executor(), std::move(options),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  StartFailure<http::client::HttpRequestError>(test, connection, events);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HubConnection, TheHandshakeIsRefusedOrTimesOut) {
  HubTest test;
  {
    // The handshake answer carries an error and ends with the record byte, so the start fails with
    // that text.
    TestHubServer server(
        test.authority,
        {.handshake_answer = std::string("{\"error\":\"Protocol not supported.\"}\x1e")});
    HubConnection connection(test.io.get_executor(), test.Options(server),
                             test.logs.factory.CreateLogger("Hub"));
    Events events;
    events.Attach(connection);
    EXPECT_NE(StartFailure<HubError>(test, connection, events).find("Protocol not supported."),
              std::string::npos);
  }
  {
    // With nullopt the server never answers the handshake, so only the 200 ms time-out can end the
    // start; the 10 s bound just shows that nothing much longer was awaited.
    TestHubServer server(test.authority, {.handshake_answer = std::nullopt});
    HubConnectionOptions options = test.Options(server);
    options.handshake_timeout = 200ms;
    HubConnection connection(test.io.get_executor(), std::move(options),
                             test.logs.factory.CreateLogger("Hub"));
    Events events;
    events.Attach(connection);
    const auto began = std::chrono::steady_clock::now();
    StartFailure<TimeoutError>(test, connection, events);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    ASSERT_EQ(server.Sockets().size(), 1u);
    // After the time-out the client closes its WebSocket.
    EXPECT_TRUE(test.Run(Eventually([&] { return server.Sockets()[0].Ended(); })));
  }
}

// Records come however the server frames them: with the handshake answer, split across
// WebSocket messages, several in one message.
TEST(HubConnection, ReadsRecordsWhateverTheirFraming) {
  HubTest test;
  // The handshake answer and the first invocation arrive in one message.
  TestHubServer server(
      test.authority,
      {.handshake_answer = std::string("{}\x1e") +
                           Record(R"({"type":1,"target":"configHint","arguments":["first"]})")});
  HubConnection connection(test.io.get_executor(), test.Options(server),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    ServerSocket socket = server.Sockets().at(0);
    // One record is split across three sends; the last send also completes it and carries four
    // more records.
    socket.Send(R"({"type":1,"targ)");
    socket.Send(R"(et":"configHint","argum)");
    // A ping (type 6) and a stream item (type 2) are not invocations, so five records here plus
    // the first give four invocations.
    socket.Send(Record(R"(ents":["second"]})") + Record(R"({"type":6})") +
                Record(R"({"type":1,"target":"configHint","arguments":["third"]})") +
                Record(R"({"type":2,"invocationId":"1","item":5})") +
                Record(R"({"type":1,"target":"configHint","arguments":["fourth"]})"));
    EXPECT_TRUE(co_await Eventually([&] { return events.invocations.size() == 4; }));
    co_await connection.StopAsync();
  }());
  EXPECT_EQ(events.invocations,
            (std::vector<std::vector<std::string>>{
                {R"("first")"}, {R"("second")"}, {R"("third")"}, {R"("fourth")"}}));
  // StopAsync closes cleanly, so the closed event carries an empty failure text.
  EXPECT_EQ(events.closed, (std::vector<std::string>{""}));
}

// A ping goes out every keep-alive interval, the server's WebSocket pings are answered, and the
// connection stays up while the server sends anything within the server time-out.
TEST(HubConnection, KeepsTheConnectionAliveBothWays) {
  HubTest test;
  TestHubServer server(test.authority);
  HubConnectionOptions options = test.Options(server);
  // With pings every 50 ms for 1200 ms, about 24 could go out, so 10 is a loose lower bound. The
  // server's records every 100 ms stay well inside the 400 ms time-out.
  options.keep_alive_interval = 50ms;
  options.server_timeout = 400ms;
  HubConnection connection(test.io.get_executor(), std::move(options),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    ServerSocket socket = server.Sockets().at(0);
    const auto until = std::chrono::steady_clock::now() + 1200ms;
    while (std::chrono::steady_clock::now() < until) {
      socket.Send(Record(R"({"type":6})"));
      // This is a WebSocket-level ping that the client must answer with a pong. About twelve go
      // out, so a minimum of 8 pongs leaves room for timing.
      socket.Ping();
      co_await async::DelayAsync(100ms, {});
    }
    EXPECT_EQ(connection.State(), HubConnectionState::Connected);
    const std::vector<std::string> records = socket.Records();
    EXPECT_GE(records.size(), 10u);
    for (const std::string& record : records)
      EXPECT_EQ(record, R"({"type":6})");
    EXPECT_GE(socket.Pongs(), 8u);
    co_await connection.StopAsync();
    EXPECT_TRUE(co_await Eventually([&] { return socket.Ended(); }));
    // 1000 is the WebSocket close code for a normal closure.
    EXPECT_EQ(socket.ClientCloseCode(), 1000);
  }());
  EXPECT_EQ(events.closed, (std::vector<std::string>{""}));
}

// Nothing from the server for the server time-out: the transport closes with a time-out failure,
// and without a retry policy the connection closes with it.
TEST(HubConnection, TheServerTimeOutClosesASilentConnection) {
  HubTest test;
  TestHubServer server(test.authority);
  HubConnectionOptions options = test.Options(server);
  options.keep_alive_interval = 50ms;
  // The server sends nothing, so the time-out fires after 300 ms; checking for 250 ms allows for
  // timer slack, and the 50 ms keep-alive means at least two pings went out in the meantime.
  options.server_timeout = 300ms;
  HubConnection connection(test.io.get_executor(), std::move(options),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  std::chrono::steady_clock::duration took{};
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await Eventually([&] { return !events.closed.empty(); }));
    took = std::chrono::steady_clock::now() - began;
  }());
  EXPECT_GE(took, 250ms);
  ASSERT_EQ(events.closed_failures.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(events.closed_failures[0]), TimeoutError);
  EXPECT_NE(events.closed[0].find("Server timeout"), std::string::npos);
  EXPECT_GE(server.Sockets().at(0).Records().size(), 2u);
}

// A start waiting for the handshake answer ends at once with OperationCanceledError when its
// token is cancelled or the connection is stopped; no closed event follows.
TEST(HubConnection, AStartEndsWhenCancelledOrStopped) {
  HubTest test;
  // The server never answers the handshake and the time-out is 30 s, so only the cancel or the
  // stop can end the start within the 5 s bound.
  TestHubServer server(test.authority, {.handshake_answer = std::nullopt});
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stopped" : "cancelled");
    HubConnectionOptions options = test.Options(server);
    options.handshake_timeout = 30s;
    HubConnection connection(test.io.get_executor(), std::move(options),
                             test.logs.factory.CreateLogger("Hub"));
    Events events;
    events.Attach(connection);
    async::CancellationSource cancel;
    bool canceled = false;
    bool start_ended = false;
    // Both rounds share the server, so the new socket is detected by the count growing past this
    // value.
    const std::size_t sockets_before = server.Sockets().size();
    test.Run([&]() -> asio::awaitable<void> {
      auto start = [&]() -> asio::awaitable<void> {
        try {
          co_await connection.StartAsync(cancel.Token());
        } catch (const OperationCanceledError&) {
          canceled = true;
        }
        start_ended = true;
      };
      const auto executor = co_await asio::this_coro::executor;
      // The start is spawned detached, so this coroutine stays free to stop or cancel while the
      // start waits.
      asio::co_spawn(executor, start(), asio::detached);
      EXPECT_TRUE(co_await Eventually([&] { return server.Sockets().size() > sockets_before; }));
      // Still Connecting shows that the start is waiting on the handshake answer.
      EXPECT_EQ(connection.State(), HubConnectionState::Connecting);
      const auto began = std::chrono::steady_clock::now();
      if (by_stop) {
        co_await connection.StopAsync();
      } else {
        cancel.Cancel();
      }
      EXPECT_TRUE(co_await Eventually([&] { return start_ended; }));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    }());
    EXPECT_TRUE(canceled);
    EXPECT_EQ(connection.State(), HubConnectionState::Disconnected);
    EXPECT_TRUE(events.closed.empty());
  }
}

}  // namespace
}  // namespace tallwick::platform::hub::testing
