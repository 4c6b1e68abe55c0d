// How connections and streams end: the server stopping (and its grace running out), idleness,
// connections without a request under way, peers too slow for the minimum data rates, and
// clients that vanish. The server runs every connection under its shared deadline machinery.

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
using namespace std::chrono_literals;

template <typename T>
bool IsReady(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

// An upload that its client never finishes, and how the handler reading it ended.
class UnfinishedUpload {
 public:
  ServerFixture::Handler Handler() {
    return [this](HttpContext& context) -> asio::awaitable<void> {
      reading_.set_value();
      try {
        co_await ReadAllAsync(context);
        outcome_.set_value("completed");
      } catch (const OperationCanceledError&) {
        outcome_.set_value(context.RequestAborted().IsCancellationRequested() ? "aborted"
                                                                              : "not aborted");
      }
    };
  }
  // Sends the request and part of its body; true once the handler reads it.
  bool Start(H2Client& client) {
    client.Submit("POST", "/upload", {}, std::string("partial"), false);
    auto reading = reading_.get_future();
    return client.RunUntil([&] { return IsReady(reading); });
  }
  std::string Outcome() {
    auto outcome = outcome_.get_future();
    if (outcome.wait_for(10s) != std::future_status::ready) return "still reading";
    return outcome.get();
  }

 private:
  std::promise<void> reading_;
  std::promise<std::string> outcome_;
};

RawFields Request(std::string path) {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test"}, {":path", path}};
}

TEST(Http2Lifecycle, StoppingSendsGoAwayAndLetsOpenStreamsFinish) {
  Gate finish;
  std::atomic<int> started{0};
  std::promise<void> both_started;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    if (++started == 2) both_started.set_value();
    co_await finish.WaitAsync();
    co_await RespondAsync(context, "finished " + context.Request().path);
  });

  RawConnection connection(server.Port());
  const auto headers = [&](std::uint32_t id, const std::string& path) {
    return Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                 connection.Encoder().Encode(Request(path)));
  };
  // Encoded in order: the HPACK state is shared.
  std::string both = headers(1, "/one");
  both += headers(3, "/two");
  connection.Send(both);
  auto started_future = both_started.get_future();
  ASSERT_TRUE(connection.ReadUntil([&] { return IsReady(started_future); }));

  server.BeginStop();
  ASSERT_TRUE(connection.ReadUntil([&] { return connection.GoAwayCode().has_value(); }));
  EXPECT_EQ(connection.GoAwayCode(), NGHTTP2_NO_ERROR);
  const auto goaway = std::find_if(connection.Frames().begin(), connection.Frames().end(),
                                   [](const ReceivedFrame& f) { return f.type == NGHTTP2_GOAWAY; });
  EXPECT_EQ(goaway->payload.substr(0, 4), std::string("\0\0\0\3", 4));  // last stream: 3

  // A stream opened after the GOAWAY is not taken on.
  connection.Send(headers(5, "/late"));
  finish.Open();
  ASSERT_TRUE(connection.ReadUntil([&] { return connection.Status(1) && connection.Status(3); }));
  EXPECT_EQ(connection.Status(1), 200);
  EXPECT_EQ(connection.Status(3), 200);
  // The client goes away once it has its answers; the server is already done with it.
  connection.Socket().ShutdownSend();
  EXPECT_TRUE(connection.ReadUntilClosed());
  EXPECT_FALSE(connection.Status(5).has_value());
  EXPECT_EQ(started.load(), 2);
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

TEST(Http2Lifecycle, StoppingEndsAnIdleConnectionWithGoAway) {
  ServerFixture server(PriorKnowledge(), [](HttpContext& context) -> asio::awaitable<void> {
    co_await RespondAsync(context, "x");
  });
  H2Client client(server.Port());
  const auto id = client.Get("/");
  ASSERT_TRUE(client.RunUntilDone(id));
  server.BeginStop();
  client.RunUntil([] { return false; }, 10s);
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_EQ(client.GoAwayCode(), NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.GoAwayLastStreamId(), id);
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

TEST(Http2Lifecycle, IdleConnectionIsClosedWithGoAway) {
  ServerLimits limits;
  limits.keep_alive_timeout = 200ms;
  ServerFixture server(PriorKnowledge(limits), [](HttpContext& context) -> asio::awaitable<void> {
    co_await RespondAsync(context, "x");
  });
  H2Client client(server.Port());
  const auto id = client.Get("/");
  ASSERT_TRUE(client.RunUntilDone(id));
  client.RunUntil([] { return false; }, 10s);
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_EQ(client.GoAwayCode(), NGHTTP2_NO_ERROR);
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

// Connections that never get a request under way are ended by the request-headers time-out:
// GOAWAY(NO_ERROR), then the close.
TEST(Http2Lifecycle, HeadersTimeOutEndsConnectionsWithoutARequestUnderWay) {
  const struct {
    const char* name;
    bool stalled_header_block;  // else nothing after the preface and SETTINGS
  } cases[] = {{"nothing after the preface", false}, {"a header block that stops", true}};
  ServerLimits limits;
  limits.request_headers_timeout = 300ms;
  ServerFixture server(PriorKnowledge(limits), [](HttpContext& context) -> asio::awaitable<void> {
    co_await RespondAsync(context, "x");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    RawConnection connection(server.Port());
    if (c.stalled_header_block) {
      // HEADERS without END_HEADERS: a CONTINUATION is due and never comes.
      connection.Send(Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1,
                            connection.Encoder().Encode(Request("/"))));
    }
    ASSERT_TRUE(connection.ReadUntil([&] { return connection.GoAwayCode().has_value(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(connection.GoAwayCode(), NGHTTP2_NO_ERROR);
    EXPECT_TRUE(connection.ReadUntilClosed());
  }
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

// Once the stop's grace is over, a connection whose streams have not finished is reset and its
// handlers see their requests aborted.
TEST(Http2Lifecycle, StopGraceOverResetsTheConnectionAndAbortsItsStreams) {
  UnfinishedUpload upload;
  ServerFixture server(PriorKnowledge(), upload.Handler());
  H2Client client(server.Port());
  ASSERT_TRUE(upload.Start(client));

  server.BeginStop(300ms);
  client.RunUntil([] { return false; }, 10s);
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_EQ(client.GoAwayCode(), NGHTTP2_NO_ERROR);  // the stop began with a GOAWAY
  EXPECT_EQ(upload.Outcome(), "aborted");
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

TEST(Http2Lifecycle, RequestBodyBelowTheMinimumRateResetsTheStream) {
  ServerLimits limits;
  limits.min_request_body_bytes_per_second = 1000;
  limits.min_request_body_grace = 100ms;
  std::promise<std::string> outcome;
  ServerFixture server(PriorKnowledge(limits), [&](HttpContext& context) -> asio::awaitable<void> {
    if (context.Request().path != "/upload") {
      co_await RespondAsync(context, "ok");
      co_return;
    }
    try {
      co_await ReadAllAsync(context);
      outcome.set_value("completed");
    } catch (const OperationCanceledError&) {
      outcome.set_value(context.RequestAborted().IsCancellationRequested() ? "aborted"
                                                                           : "not aborted");
    }
  });

  H2Client client(server.Port());
  const auto id = client.Submit("POST", "/upload", {}, std::string("trickle"), false);
  ASSERT_TRUE(client.RunUntilDone(id));
  EXPECT_EQ(client.Stream(id).reset, NGHTTP2_CANCEL);
  auto outcome_future = outcome.get_future();
  ASSERT_EQ(outcome_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome_future.get(), "aborted");

  // Only the slow stream was ended.
  const auto next = client.Get("/next");
  ASSERT_TRUE(client.RunUntilDone(next));
  EXPECT_EQ(client.Stream(next).status, 200);
}

TEST(Http2Lifecycle, ReaderBelowTheMinimumResponseRateResetsTheStream) {
  ServerLimits limits;
  limits.min_response_bytes_per_second = 5000;
  limits.min_response_grace = 100ms;
  std::promise<bool> write_cancelled;
  ServerFixture server(PriorKnowledge(limits), [&](HttpContext& context) -> asio::awaitable<void> {
    const std::string chunk(8192, 'r');
    try {
      for (int i = 0; i < 100; ++i)
        co_await context.WriteBodyAsync(chunk);
      co_await context.CompleteAsync();
      write_cancelled.set_value(false);
    } catch (const OperationCanceledError&) {
      write_cancelled.set_value(true);
    }
  });

  // A client that reads 1000 bytes and then nothing.
  H2Client client(server.Port(), H2Client::Options::NonReading(1000));
  const auto id = client.Get("/download");
  ASSERT_TRUE(client.RunUntilDone(id));
  EXPECT_EQ(client.Stream(id).reset, NGHTTP2_CANCEL);
  EXPECT_EQ(client.Stream(id).body.size(), 1000u);
  auto cancelled = write_cancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

TEST(Http2Lifecycle, VanishedClientAbortsItsStreamsAndTheConnectionEndsAfterTheHandlers) {
  UnfinishedUpload upload;
  ServerFixture server(PriorKnowledge(), upload.Handler());
  {
    H2Client client(server.Port());
    ASSERT_TRUE(upload.Start(client));
  }  // the socket closes
  EXPECT_EQ(upload.Outcome(), "aborted");
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

}  // namespace
}  // namespace tallwick::platform::http::http2::testing
