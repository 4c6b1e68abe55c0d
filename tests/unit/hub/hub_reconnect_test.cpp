// The hub connection's life after the start: close messages with and without reconnection,
// automatic reconnection driven by the retry policy, stopping (also during a reconnect wait),
// disposal, a restart from the closed handler, and the order and isolation of invocations.

#include <gtest/gtest.h>

#include "hub_test_support.h"
#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"

namespace tallwick::platform::hub::testing {
namespace {

namespace asio = boost::asio;

std::string Record(std::string_view json) {
  return std::string(json) + '\x1e';
}

std::string Invocation(std::string_view argument, std::string_view id = {}) {
  std::string text =
      R"({"type":1,"target":"configHint","arguments":[)" + std::string(argument) + "]";
  if (!id.empty()) text += R"(,"invocationId":")" + std::string(id) + '"';
  return Record(text + "}");
}

struct Recorder {
  std::vector<std::string> calls;  // "invoke:<args>", "reconnecting:<failure>", ...
  std::vector<std::exception_ptr> closed_failures;

  std::size_t Count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& call : calls)
      n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }

  void Attach(HubConnection& connection) {
    connection.On("configHint",
                  [this](std::vector<std::string> arguments) -> asio::awaitable<void> {
                    calls.push_back("invoke:" + (arguments.empty() ? std::string() : arguments[0]));
                    co_return;
                  });
    connection.OnReconnecting(
        [this](std::exception_ptr failure) { calls.push_back("reconnecting:" + What(failure)); });
    connection.OnReconnected([this](std::optional<std::string> id) -> asio::awaitable<void> {
      calls.push_back("reconnected:" + id.value_or("-"));
      co_return;
    });
    connection.OnClosed([this](std::exception_ptr failure) -> asio::awaitable<void> {
      calls.push_back("closed:" + What(failure));
      closed_failures.push_back(failure);
      co_return;
    });
  }
};

struct ReconnectCase {
  const char* name;
  std::function<void(ServerSocket&)> end;  // how the server ends the first transport
  const char* reconnecting;                // the failure the reconnecting event carries
};

// A lost transport, a close message that allows reconnection and a WebSocket closed with an
// error code all lead to a reconnection: the reconnecting event, the policy asked with the
// attempt count, the elapsed time and the reason, and the reconnected event with the new id;
// invocations flow on the new transport.
TEST(HubReconnect, ReconnectsUnderThePolicyAfterTheTransportEnds) {
  const std::vector<ReconnectCase> cases = {
      {"dropped", [](ServerSocket& s) { s.Drop(); }, "close"},
      {"close message allowing reconnection",
       [](ServerSocket& s) {
         s.Send(Record(R"({"type":7,"error":"restarting","allowReconnect":true})"));
       },
       "Server returned an error on close: restarting"},
      {"WebSocket closed with 1011", [](ServerSocket& s) { s.Close(1011, "oops"); }, "1011"},
  };
  for (const ReconnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    HubTest test;
    TestHubServer server(test.authority);
    // The second and third negotiations fail: the policy is asked again each time.
    server.OnNegotiate([](const SeenRequest&, int number) {
      return number == 2 || number == 3 ? NegotiateAnswer{500, "down"}
                                        : TestHubServer::DefaultNegotiateAnswer(number);
    });
    auto policy = std::make_shared<ListRetryPolicy>(
        std::vector<std::chrono::milliseconds>{0ms, 50ms, 100ms, 100ms});
    HubConnectionOptions options = test.Options(server);
    options.reconnect_policy = policy;
    HubConnection connection(test.io.get_executor(), std::move(options),
                             test.logs.factory.CreateLogger("Hub"));
    Recorder recorder;
    recorder.Attach(connection);
    test.Run([&]() -> asio::awaitable<void> {
      co_await connection.StartAsync();
      ServerSocket first = server.Sockets().at(0);
      c.end(first);
      EXPECT_TRUE(co_await Eventually([&] { return recorder.Count("reconnected:") == 1; }));
      EXPECT_EQ(connection.State(), HubConnectionState::Connected);
      EXPECT_EQ(connection.ConnectionId(), "connection-4");
      ServerSocket second = server.Sockets().at(1);
      second.Send(Invocation(R"("after")"));
      EXPECT_TRUE(co_await Eventually([&] { return recorder.Count("invoke:") == 1; }));
      co_await connection.StopAsync();
    }());
    ASSERT_EQ(recorder.calls.size(), 4u);
    EXPECT_TRUE(recorder.calls[0].starts_with("reconnecting:"));
    EXPECT_NE(recorder.calls[0].find(c.reconnecting), std::string::npos) << recorder.calls[0];
    EXPECT_EQ(recorder.calls[1], "reconnected:connection-4");
    EXPECT_EQ(recorder.calls[2], R"(invoke:"after")");
    EXPECT_EQ(recorder.calls[3], "closed:");

    const std::vector<ListRetryPolicy::Call> asked = policy->Calls();
    ASSERT_EQ(asked.size(), 3u);
    for (std::size_t i = 0; i < asked.size(); ++i)
      EXPECT_EQ(asked[i].previous_retry_count, static_cast<std::int64_t>(i));
    EXPECT_NE(asked[0].reason.find(c.reconnecting), std::string::npos);
    EXPECT_NE(asked[1].reason.find("500"), std::string::npos);
    EXPECT_NE(asked[2].reason.find("500"), std::string::npos);
    EXPECT_LT(asked[0].elapsed, 50ms);
    EXPECT_GE(asked[2].elapsed, 50ms);
  }
}

// Without a retry policy, after a close message without "allowReconnect", and when the policy
// gives up, the connection closes; the closed event carries the failure.
TEST(HubReconnect, ClosesWhenReconnectionIsNotAllowedOrGivenUp) {
  struct Case {
    const char* name;
    bool with_policy;
    const char* server_sends;  // a record, or "" to drop the connection
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"dropped, no policy", false, "", "closed:"},
      {"close message with an error", true, R"({"type":7,"error":"Go away."})",
       "closed:Server returned an error on close: Go away."},
      {"close message without an error", true, R"({"type":7})", "closed:"},
      {"the policy gives up", true, "", "closed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubTest test;
    TestHubServer server(test.authority);
    server.OnNegotiate([](const SeenRequest&, int number) {
      return number == 1 ? TestHubServer::DefaultNegotiateAnswer(number)
                         : NegotiateAnswer{500, "down"};
    });
    HubConnectionOptions options = test.Options(server);
    if (c.with_policy) {
      options.reconnect_policy =
          std::make_shared<ListRetryPolicy>(std::vector<std::chrono::milliseconds>{0ms, 10ms});
    }
    HubConnection connection(test.io.get_executor(), std::move(options),
                             test.logs.factory.CreateLogger("Hub"));
    Recorder recorder;
    recorder.Attach(connection);
    test.Run([&]() -> asio::awaitable<void> {
      co_await connection.StartAsync();
      ServerSocket socket = server.Sockets().at(0);
      if (*c.server_sends == '\0') {
        socket.Drop();
      } else {
        socket.Send(Record(c.server_sends));
      }
      EXPECT_TRUE(co_await Eventually([&] { return recorder.Count("closed:") == 1; }));
    }());
    EXPECT_EQ(connection.State(), HubConnectionState::Disconnected);
    const std::string& last = recorder.calls.back();
    if (c.closed == "closed:" && c.with_policy && *c.server_sends == '\0') {
      // The policy gave up after two failed attempts: the last attempt's failure closes.
      EXPECT_NE(last.find("500"), std::string::npos) << last;
      EXPECT_EQ(recorder.Count("reconnecting:"), 1u);
    } else if (*c.server_sends == '\0') {
      EXPECT_TRUE(last.starts_with("closed:")) << last;
      EXPECT_NE(recorder.closed_failures.back(), nullptr);
      EXPECT_EQ(recorder.Count("reconnecting:"), 0u);
    } else {
      EXPECT_EQ(last, c.closed);
      EXPECT_EQ(recorder.Count("reconnecting:"), 0u);
    }
  }
}

// StopAsync during the wait before a reconnect attempt ends it at once: the closed event without
// a failure, no further attempt.
TEST(HubReconnect, StopEndsAReconnectWait) {
  HubTest test;
  TestHubServer server(test.authority);
  auto policy = std::make_shared<ListRetryPolicy>(std::vector<std::chrono::milliseconds>{10s, 10s});
  HubConnectionOptions options = test.Options(server);
  options.reconnect_policy = policy;
  HubConnection connection(test.io.get_executor(), std::move(options),
                           test.logs.factory.CreateLogger("Hub"));
  Recorder recorder;
  recorder.Attach(connection);
  std::chrono::steady_clock::duration stop_took{};
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    server.Sockets().at(0).Drop();
    EXPECT_TRUE(co_await Eventually([&] { return policy->Calls().size() == 1; }));
    EXPECT_EQ(connection.State(), HubConnectionState::Reconnecting);
    const auto began = std::chrono::steady_clock::now();
    co_await connection.StopAsync();
    stop_took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(connection.State(), HubConnectionState::Disconnected);
    co_await async::DelayAsync(100ms, {});
  }());
  EXPECT_LT(stop_took, 2s);
  EXPECT_EQ(recorder.Count("closed:"), 1u);
  EXPECT_EQ(recorder.calls.back(), "closed:");
  EXPECT_EQ(policy->Calls().size(), 1u);
  EXPECT_EQ(server.Requests().size(), 2u);  // the first negotiation and WebSocket only
}

// The closed handler may start the connection again; a stopped or disposed connection does
// nothing more, and after DisposeAsync no handler runs.
TEST(HubReconnect, TheClosedHandlerRestartsTheConnection) {
  HubTest test;
  TestHubServer server(test.authority);
  HubConnection connection(test.io.get_executor(), test.Options(server),
                           test.logs.factory.CreateLogger("Hub"));
  std::vector<std::string> calls;
  connection.On("configHint", [&](std::vector<std::string> arguments) -> asio::awaitable<void> {
    calls.push_back("invoke:" + arguments.at(0));
    co_return;
  });
  int closes = 0;
  connection.OnClosed([&](std::exception_ptr failure) -> asio::awaitable<void> {
    calls.push_back("closed:" + What(failure));
    if (++closes == 1) {
      co_await connection.StartAsync();
      calls.push_back("restarted:" + connection.ConnectionId().value_or("-"));
    }
  });
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    server.Sockets().at(0).Send(Record(R"({"type":7})"));
    EXPECT_TRUE(co_await Eventually([&] { return server.Sockets().size() == 2; }));
    EXPECT_TRUE(
        co_await Eventually([&] { return connection.State() == HubConnectionState::Connected; }));
    server.Sockets().at(1).Send(Invocation(R"("second")"));
    EXPECT_TRUE(co_await Eventually([&] { return calls.size() == 3; }));
    co_await connection.DisposeAsync();
    server.Sockets().at(1).Send(Invocation(R"("late")"));
    co_await async::DelayAsync(100ms, {});
    EXPECT_THROW(co_await connection.StartAsync(), InvalidOperationError);
  }());
  EXPECT_EQ(calls, (std::vector<std::string>{"closed:", "restarted:connection-2",
                                             R"(invoke:"second")", "closed:"}));
  EXPECT_EQ(connection.State(), HubConnectionState::Disconnected);
}

// Invocations run one at a time in arrival order on their own loop: while a handler waits, the
// server's ping is answered and pings go out; a handler that throws is logged, its invocation
// completed with an error, and the next one runs.
TEST(HubReconnect, InvocationsRunInOrderApartFromTheReceiveLoop) {
  HubTest test;
  TestHubServer server(test.authority);
  HubConnectionOptions options = test.Options(server);
  options.keep_alive_interval = 50ms;
  options.server_timeout = 2s;
  HubConnection connection(test.io.get_executor(), std::move(options),
                           test.logs.factory.CreateLogger("Hub"));
  std::vector<std::string> log;
  bool released = false;  // lets the slow handler finish
  int running = 0;
  int most_running = 0;
  connection.On("configHint", [&](std::vector<std::string> arguments) -> asio::awaitable<void> {
    most_running = std::max(most_running, ++running);
    log.push_back("begin " + arguments.at(0));
    if (arguments.at(0) == R"("slow")") {
      const bool released_in_time = co_await Eventually([&] { return released; });
      EXPECT_TRUE(released_in_time);
    }
    log.push_back("end " + arguments.at(0));
    --running;
    if (arguments.at(0) == R"("bad")") throw std::runtime_error("the handler failed");
  });
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    ServerSocket socket = server.Sockets().at(0);
    socket.Send(Invocation(R"("slow")", "1") + Invocation(R"("bad")", "2") +
                Invocation(R"("next")", "3"));
    co_await async::DelayAsync(100ms, {});
    socket.Ping();
    co_await async::DelayAsync(200ms, {});
    // The slow handler still runs; the receive loop answered the server's ping and the clock sent
    // pings meanwhile.
    EXPECT_EQ(socket.Pongs(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{R"(begin "slow")"}));
    EXPECT_GE(socket.Records().size(), 3u);
    released = true;
    auto completions = [&] {
      std::vector<std::string> out;
      for (const std::string& r : socket.Records()) {
        if (r.find(R"("type":3)") != std::string::npos) out.push_back(r);
      }
      return out;
    };
    EXPECT_TRUE(co_await Eventually([&] { return completions().size() == 3; }));
    const std::vector<std::string> done = completions();
    EXPECT_EQ(done[0], R"({"type":3,"invocationId":"1"})");
    EXPECT_TRUE(done[1].starts_with(R"({"type":3,"invocationId":"2","error":)")) << done[1];
    EXPECT_EQ(done[2], R"({"type":3,"invocationId":"3"})");
    EXPECT_EQ(connection.State(), HubConnectionState::Connected);
    co_await connection.StopAsync();
  }());
  EXPECT_EQ(log, (std::vector<std::string>{R"(begin "slow")", R"(end "slow")", R"(begin "bad")",
                                           R"(end "bad")", R"(begin "next")", R"(end "next")"}));
  EXPECT_EQ(most_running, 1);
  bool logged = false;
  for (const std::string& message : test.logs.sink->Messages()) {
    logged = logged || message.find("configHint") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tallwick::platform::hub::testing
