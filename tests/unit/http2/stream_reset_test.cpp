// Stream resets in both directions, and the defence against using them as a flood.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <future>
#include <string>

#include "h2_client.h"
#include "platform/core/errors.h"
#include "raw_h2.h"
#include "test_support.h"

namespace tallwick::platform::http::http2::testing {
namespace {

using ::tallwick::testing::ServerFixture;

namespace asio = boost::asio;

// The /ok handler waits on a gate that only the /drop handler opens, so its 200 shows that one
// stream's reset does not stall another.
TEST(Http2StreamReset, ARefusalResetsOneStreamWithCancelWhileAnotherCompletes) {
  Gate dropped;
  std::promise<bool> aborted_fired;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    if (context.Request().path == "/drop") {
      context.Refuse();
      co_await context.SendLocalReplyAsync();
      // This is recorded before the gate opens, so the value is set by the time /ok can complete.
      aborted_fired.set_value(context.RequestAborted().IsCancellationRequested());
      dropped.Open();
      co_return;
    }
    // Answers only once the other stream has been reset.
    co_await dropped.WaitAsync();
    co_await RespondAsync(context, "still here");
  });

  H2Client client(server.Port());
  const auto ok = client.Get("/ok");
  const auto drop = client.Get("/drop");
  ASSERT_TRUE(client.RunUntilDone(drop));
  ASSERT_TRUE(client.RunUntilDone(ok));
  // Refuse followed by SendLocalReplyAsync sends RST_STREAM with CANCEL instead of a response, so
  // the stream never gets a status.
  EXPECT_EQ(client.Stream(drop).reset, NGHTTP2_CANCEL);
  EXPECT_EQ(client.Stream(drop).status, 0);
  EXPECT_EQ(client.Stream(ok).status, 200);
  EXPECT_EQ(client.Stream(ok).body, "still here");
  EXPECT_TRUE(aborted_fired.get_future().get());

  // The connection carries on.
  const auto after = client.Get("/after");
  ASSERT_TRUE(client.RunUntilDone(after));
  EXPECT_EQ(client.Stream(after).status, 200);
  // No GOAWAY was sent, so the reset stayed on its stream.
  EXPECT_FALSE(client.GoAwayCode().has_value());
}

// A 70 KiB field cannot be sent in the response head. The stream is reset with INTERNAL_ERROR,
// while the connection keeps serving.
TEST(Http2StreamReset, AResponseHeadTooLargeToSendResetsItsStreamOnly) {
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    if (context.Request().path == "/huge-head") {
      // One field beyond what a header block may carry.
      context.Response().headers.Add("x-huge", std::string(70 * 1024, 'h'));
    }
    co_await RespondAsync(context, "body");
  });

  H2Client client(server.Port());
  const auto huge = client.Get("/huge-head");
  ASSERT_TRUE(client.RunUntilDone(huge));
  EXPECT_EQ(client.Stream(huge).reset, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(client.Stream(huge).status, 0);

  const auto after = client.Get("/after");
  ASSERT_TRUE(client.RunUntilDone(after));
  EXPECT_EQ(client.Stream(after).status, 200);
  EXPECT_FALSE(client.GoAwayCode().has_value());
}

// The handler writes first, then signals, then reads. The client resets the stream once the signal
// is seen, and the read, the later write and the abort callback must each observe the reset.
TEST(Http2StreamReset, ClientResetFiresRequestAbortedAndFailsTheHandlersIo) {
  std::promise<void> reading;
  std::promise<std::string> outcome;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    if (context.Request().path != "/upload") {
      co_await RespondAsync(context, "ok");
      co_return;
    }
    bool fired_by_callback = false;
    auto registration =
        context.RequestAborted().Register([&fired_by_callback] { fired_by_callback = true; });
    std::string result;
    try {
      co_await context.WriteBodyAsync(std::string_view("head"));
      reading.set_value();
      co_await ReadAllAsync(context);
      result = "read completed";
    } catch (const OperationCanceledError&) {
      result = "read cancelled";
    }
    bool write_cancelled = false;
    try {
      co_await context.WriteBodyAsync(std::string_view("more"));
    } catch (const OperationCanceledError&) {
      write_cancelled = true;
    }
    // When all three happen, the result reads "read cancelled, aborted, write cancelled".
    outcome.set_value(result + (fired_by_callback ? ", aborted" : "") +
                      (write_cancelled ? ", write cancelled" : ""));
  });

  H2Client client(server.Port());
  const auto id = client.Submit("POST", "/upload", {}, std::string("data"), false);
  auto reading_future = reading.get_future();
  // Drives the client's I/O until the handler has signalled, so the reset arrives while the
  // handler is reading.
  ASSERT_TRUE(client.RunUntil([&] {
    return reading_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  client.Reset(id, NGHTTP2_CANCEL);
  auto outcome_future = outcome.get_future();
  ASSERT_TRUE(client.RunUntil([&] {
    return outcome_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(outcome_future.get(), "read cancelled, aborted, write cancelled");

  const auto next = client.Get("/next");
  ASSERT_TRUE(client.RunUntilDone(next));
  EXPECT_EQ(client.Stream(next).status, 200);
}

TEST(Http2StreamReset, RapidResetFloodEndsTheConnectionWithEnhanceYourCalm) {
  ServerLimits limits;
  limits.max_concurrent_streams = 10;  // allows a burst of 20 resets
  std::atomic<int> handled{0};
  ServerFixture server(PriorKnowledge(limits), [&](HttpContext& context) -> asio::awaitable<void> {
    ++handled;
    co_await RespondAsync(context, "x");
  });

  RawConnection connection(server.Port());
  std::string flood;
  // Odd ids 1 to 999 give 500 streams, each opened with END_STREAM and reset with CANCEL straight
  // away. Everything goes out in one Send.
  for (std::uint32_t id = 1; id < 2 * 500; id += 2) {
    // The same encoder serves every block, so references to its dynamic table stay valid for the
    // server's decoder.
    const std::string block = connection.Encoder().Encode(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}});
    flood += Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id, block);
    flood += RstStreamFrame(id, NGHTTP2_CANCEL);
  }
  connection.Send(flood);
  // The server must close the connection within the default 10-second wait.
  ASSERT_TRUE(connection.ReadUntilClosed());
  EXPECT_EQ(connection.GoAwayCode(), NGHTTP2_ENHANCE_YOUR_CALM);
  // The server side of the connection must end too, not just the socket the test reads from.
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
  // Reset in the same read as they arrived, the streams never reached a handler.
  EXPECT_LT(handled.load(), 500);
}

}  // namespace
}  // namespace tallwick::platform::http::http2::testing
