// Back-pressure: a handler that does not read holds the client back at the stream window, and a
// client that does not read holds the handler's writes back at its window. Neither makes the
// server buffer more.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <future>
#include <string>
#include <vector>

#include "h2_client.h"
#include "test_support.h"

namespace tallwick::platform::http::http2::testing {
namespace {

using ::tallwick::testing::ServerFixture;

namespace asio = boost::asio;

TEST(Http2FlowControl, UnreadRequestBodyStopsTheClientAtTheStreamWindow) {
  Gate start_reading;
  std::promise<std::string> received;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    co_await start_reading.WaitAsync();
    const std::string body = co_await ReadAllAsync(context, 10000);
    received.set_value(body);
    co_await RespondAsync(context, std::to_string(body.size()));
  });

  const std::string payload = PatternBytes(5 * 1024 * 1024);
  H2Client client(server.Port());
  const auto id = client.Submit("POST", "/slow-reader", {}, payload);
  ASSERT_TRUE(client.RunUntil([&] { return client.PeerInitialWindowSize() != 65535; }));
  const std::size_t window = client.PeerInitialWindowSize();
  ASSERT_LT(window, payload.size());

  // The client can send exactly one window; nothing reopens it while the handler does not read.
  ASSERT_TRUE(client.RunUntil([&] { return client.Stream(id).sent >= window; }));
  EXPECT_EQ(client.Stream(id).sent, window);

  start_reading.Open();
  ASSERT_TRUE(client.RunUntilDone(id));
  EXPECT_EQ(client.Stream(id).status, 200);
  EXPECT_EQ(client.Stream(id).sent, payload.size());
  EXPECT_TRUE(received.get_future().get() == payload);
}

TEST(Http2FlowControl, ClientThatDoesNotReadHoldsTheHandlersWritesBack) {
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kTotal = 2 * 1024 * 1024;
  std::atomic<std::size_t> written{0};
  const std::string payload = PatternBytes(kTotal, 7);
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    for (std::size_t offset = 0; offset < payload.size(); offset += kChunk) {
      co_await context.WriteBodyAsync(std::span<const char>(payload.data() + offset, kChunk));
      written += kChunk;
    }
    co_await context.CompleteAsync();
  });

  constexpr std::uint32_t kClientWindow = 65535;
  H2Client client(server.Port(), H2Client::Options::NonReading());
  const auto id = client.Get("/download");
  ASSERT_TRUE(client.RunUntil([&] { return client.Stream(id).body.size() == kClientWindow; }));
  // Every completed write was framed within the window; the one in progress is the only data
  // the server holds for the stream.
  EXPECT_LE(written.load(), kClientWindow);

  // Reading (and opening the window) as the data comes lets the rest through.
  std::size_t consumed = 0;
  ASSERT_TRUE(client.RunUntil([&] {
    const ClientStream& stream = client.Stream(id);
    if (stream.body.size() > consumed) {
      client.Consume(id, stream.body.size() - consumed);
      consumed = stream.body.size();
    }
    return stream.ended || stream.reset.has_value();
  }));
  EXPECT_EQ(client.Stream(id).status, 200);
  EXPECT_EQ(written.load(), kTotal);
  EXPECT_TRUE(client.Stream(id).body == payload);
}

TEST(Http2FlowControl, BodiesHandlersIgnoreGiveTheirConnectionWindowBack) {
  // Ten bodies of a full stream window each, none of them read: far more than the connection
  // window, so unless ignored bytes are given back the later uploads stall.
  constexpr int kRequests = 10;
  std::vector<Gate> body_arrived(kRequests);
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    const std::string& path = context.Request().path;
    const auto index = static_cast<std::size_t>(std::stoi(path.substr(path.rfind('/') + 1)));
    if (path.starts_with("/barrier/")) {
      // Frames are processed in order: the upload's body is all buffered by now.
      body_arrived[index].Open();
    } else {
      co_await body_arrived[index].WaitAsync();
    }
    co_await RespondAsync(context, "ignored");
  });

  H2Client client(server.Port());
  ASSERT_TRUE(client.RunUntil([&] { return client.PeerInitialWindowSize() != 65535; }));
  const std::string body(client.PeerInitialWindowSize(), 'i');
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const auto upload = client.Submit("POST", "/upload/" + std::to_string(i), {}, body, false);
    ASSERT_TRUE(client.RunUntil([&] { return client.Stream(upload).sent == body.size(); }));
    const auto barrier = client.Get("/barrier/" + std::to_string(i));
    ASSERT_TRUE(client.RunUntilDone(barrier));
    ASSERT_TRUE(client.RunUntilDone(upload));
    EXPECT_EQ(client.Stream(upload).status, 200);
    // The request never ended; the server stops it once its response is complete.
    ASSERT_TRUE(client.RunUntil([&] { return client.Stream(upload).reset.has_value(); }));
    EXPECT_EQ(client.Stream(upload).reset, NGHTTP2_NO_ERROR);
  }
}

}  // namespace
}  // namespace tallwick::platform::http::http2::testing
