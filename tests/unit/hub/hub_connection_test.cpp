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

namespace tallwick::platform::hub::testing {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRs = "\x1e";

std::string Record(std::string_view json) {
  return std::string(json) + std::string(kRs);
}

// Records sent by the client other than pings.
std::vector<std::string> NonPingRecords(const ServerSocket& socket) {
  std::vector<std::string> out;
  for (std::string& record : socket.Records()) {
    if (record != R"({"type":6})") out.push_back(std::move(record));
  }
  return out;
}

// Collects the events of a connection.
struct Events {
  std::vector<std::vector<std::string>> invocations;
  std::vector<std::string> reconnecting;  // failure texts
  std::vector<std::optional<std::string>> reconnected;
  std::vector<std::string> closed;  // failure texts ("" for none)
  std::vector<std::exception_ptr> closed_failures;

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
  HubConnection connection(test.io.get_executor(), test.Options(server, "/worker/hub?tenant=a"),
                           test.logs.factory.CreateLogger("Hub"));
  Events events;
  events.Attach(connection);
  test.Run([&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    EXPECT_EQ(connection.State(), HubConnectionState::Connected);
    EXPECT_EQ(connection.ConnectionId(), "connection-1");
    ServerSocket socket = server.Sockets().at(0);
    socket.Send(Record(
        R"({"type":1,"target":"CONFIGHINT","arguments":[{"EventType":1,"siteId":"a b"},42,"x\u0041",null,[true,{"k":[]}]]})"));
    socket.Send(Record(R"({"type":1,"invocationId":"7","target":"confighint","arguments":[]})"));
    EXPECT_TRUE(co_await Eventually([&] { return NonPingRecords(socket).size() == 1; }));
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
  EXPECT_GE(test.certificate_checks->load(), 1);
}

}  // namespace
}  // namespace tallwick::platform::hub::testing
