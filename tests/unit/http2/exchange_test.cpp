// Requests and responses through the server's HTTP/2 connections, driven by real HTTP/2
// clients (nghttp, h2load, curl) and by the test's own nghttp2 client where exact frames matter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

#include "h2_client.h"
#include "peer_programs.h"
#include "platform/core/errors.h"
#include "platform/http/transport/byte_transport.h"
#include "test_support.h"

namespace tallwick::platform::http::http2::testing {
namespace {

using ::tallwick::testing::ServerFixture;

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Plain http on loopback: the PriorKnowledge() listener expects HTTP/2 from the first byte, which
// is why curl here always gets --http2-prior-knowledge.
std::string Url(const ServerFixture& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

TEST(Http2Exchange, HandlersOfOneConnectionRunConcurrently) {
  // Every handler waits until all of them have arrived: served one after another, none would
  // ever finish.
  constexpr int kStreams = 20;
  // The increment is atomic, so each handler sees a distinct value and exactly one of them, the
  // twentieth, opens the gate.
  std::atomic<int> arrived{0};
  Gate all_arrived;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    if (++arrived == kStreams) all_arrived.Open();
    co_await all_arrived.WaitAsync();
    co_await RespondAsync(context, "done");
  });

  // kStreams requests to the same URL on one connection; the run only ends if all the handlers
  // were in flight together.
  const ProgramResult result =
      RunProgram("nghttp", {"-n", "-s", "-m", std::to_string(kStreams), Url(server, "/c")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(arrived.load(), kStreams);
  // The connection must also close cleanly once nghttp is done.
  EXPECT_TRUE(server.WaitForConnectionsToEnd());
}

TEST(Http2Exchange, SustainsManyRequestsOnOneConnection) {
  ServerFixture server(PriorKnowledge(), [](HttpContext& context) -> asio::awaitable<void> {
    const std::string body = co_await ReadAllAsync(context);
    co_await RespondAsync(context, "echo:" + body);
  });

  const ProgramResult result =
      RunProgram("h2load", {"-n", "3000", "-c", "1", "-m", "100", Url(server, "/load")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("3000 total, 3000 started, 3000 done, 3000 succeeded"));
  EXPECT_THAT(result.output, HasSubstr("status codes: 3000 2xx"));
}

TEST(Http2Exchange, MapsTheRequestAndFiltersTheResponseHeaders) {
  // set_value may only be called once, so this handler suits only a single request; a second one
  // would throw.
  std::promise<HttpRequest> seen_promise;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    seen_promise.set_value(context.Request());
    context.Response().status = 203;
    context.Response().headers.Add("X-Mixed-Case", "kept");
    // Connection, Keep-Alive, Transfer-Encoding and Upgrade are connection-specific, and Server is
    // filtered too; all five must be missing from the HTTP/2 response.
    context.Response().headers.Add("Connection", "close");
    context.Response().headers.Add("Keep-Alive", "timeout=5");
    context.Response().headers.Add("Transfer-Encoding", "chunked");
    context.Response().headers.Add("Upgrade", "websocket");
    context.Response().headers.Add("Server", "leaky/1.0");
    co_await RespondAsync(context, "mapped", 203);
  });

  const ProgramResult result = RunProgram(
      "curl", {"-sS", "-i", "--http2-prior-knowledge", "--path-as-is", "-H", "X-Custom: one", "-H",
               "Cookie: a=1", Url(server, "/a%20b/./c%C3%A9?x=1&y=%20")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("HTTP/2 203"));
  // Expected in lower case although the handler added "X-Mixed-Case", since HTTP/2 field names go
  // out lower-cased.
  EXPECT_THAT(result.output, HasSubstr("x-mixed-case: kept"));
  for (const char* dropped :
       {"connection:", "keep-alive:", "transfer-encoding:", "upgrade:", "server:"}) {
    EXPECT_THAT(result.output, ::testing::Not(HasSubstr(dropped)));
  }
  EXPECT_THAT(result.output, HasSubstr("mapped"));

  const HttpRequest seen = seen_promise.get_future().get();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.scheme, "http");
  EXPECT_EQ(seen.authority, "127.0.0.1:" + std::to_string(server.Port()));
  // Worked through: "%20" becomes a space, the "/./" segment is dropped and "%C3%A9" becomes two
  // raw bytes, while the query stays encoded and raw_target keeps the target exactly as sent.
  EXPECT_EQ(seen.path, "/a b/c\xC3\xA9");
  EXPECT_EQ(seen.query, "?x=1&y=%20");
  EXPECT_EQ(seen.raw_target, "/a%20b/./c%C3%A9?x=1&y=%20");
  EXPECT_EQ(seen.version, HttpVersion::Http2);
  EXPECT_EQ(seen.headers.Get("x-custom"), "one");
  EXPECT_EQ(seen.headers.Get("cookie"), "a=1");
  EXPECT_FALSE(seen.headers.Contains(":path"));
  // A GET without a body carries no content-length, so none is declared.
  EXPECT_FALSE(seen.content_length.has_value());
}

TEST(Http2Exchange, StreamsBodiesLargerThanTheWindowsBothWays) {
  // 9 MiB plus 123 bytes, far beyond the initial windows, so both directions must wait for
  // WINDOW_UPDATE frames many times.
  const std::string payload = PatternBytes(9 * 1024 * 1024 + 123);
  std::promise<std::optional<std::int64_t>> declared;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    declared.set_value(context.Request().content_length);
    // Echo as it arrives, in chunks of odd sizes.
    std::vector<char> buffer(7000);
    for (;;) {
      const std::size_t n = co_await context.ReadBodyAsync(buffer);
      // A read of zero bytes marks the end of the request body.
      if (n == 0) break;
      co_await context.WriteBodyAsync(std::span<const char>(buffer.data(), n));
    }
    co_await context.CompleteAsync();
  });

  TempFile upload(payload);
  TempFile download("");
  const ProgramResult result =
      RunProgram("curl", {"-sS", "--http2-prior-knowledge", "--data-binary", "@" + upload.Path(),
                          "-o", download.Path(), Url(server, "/echo")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // curl sends the file with a content-length, so the handler must see the exact upload size.
  EXPECT_EQ(declared.get_future().get(), static_cast<std::int64_t>(payload.size()));
  const std::string echoed = download.Read();
  EXPECT_EQ(echoed.size(), payload.size());
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two 9 MB strings.
  EXPECT_TRUE(echoed == payload);
}

TEST(Http2Exchange, CarriesTrailersBothWays) {
  ServerFixture server(PriorKnowledge(), [](HttpContext& context) -> asio::awaitable<void> {
    const std::string body = co_await ReadAllAsync(context);
    // "none" when the client sent no such trailer, so a lost trailer shows up as a wrong echo
    // rather than a missing one.
    const std::string checksum(context.RequestTrailers().Get("x-checksum").value_or("none"));
    context.Response().headers.Add("content-type", "application/grpc");
    co_await context.WriteBodyAsync("got " + std::to_string(body.size()));
    HttpHeaders trailers;
    trailers.Add("grpc-status", "0");
    trailers.Add("X-Echo-Checksum", checksum);
    co_await context.CompleteAsync(&trailers);
  });

  H2Client client(server.Port());
  // 100000 bytes ending the stream, then the x-checksum trailer, which goes out in its own HEADERS
  // frame after the body.
  const auto id = client.Submit("POST", "/rpc", {{"te", "trailers"}}, std::string(100000, 'b'),
                                true, {{"x-checksum", "c0ffee"}});
  ASSERT_TRUE(client.RunUntilDone(id));
  const ClientStream& stream = client.Stream(id);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body, "got 100000");
  EXPECT_EQ(stream.Trailer("grpc-status"), "0");
  EXPECT_EQ(stream.Trailer("x-echo-checksum"), "c0ffee");
  EXPECT_FALSE(stream.reset.has_value());

  // The same through nghttp: its request trailer reaches the handler, the response trailers come
  // back.
  TempFile upload("abc");
  const ProgramResult result = RunProgram(
      "nghttp", {"-v", "-d", upload.Path(), "--trailer=x-checksum: t1", Url(server, "/rpc")});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("x-echo-checksum: t1"));
  EXPECT_THAT(result.output, HasSubstr("grpc-status: 0"));
}

TEST(Http2Exchange, AnswersExpectContinueWhenTheHandlerReads) {
  ServerFixture server(PriorKnowledge(), [](HttpContext& context) -> asio::awaitable<void> {
    const std::string body = co_await ReadAllAsync(context);
    co_await RespondAsync(context, body);
  });
  H2Client client(server.Port());
  // No body and the stream left open: the body callback defers at once, so only the request
  // headers go out until SendBody.
  const auto id = client.Submit("PUT", "/up", {{"expect", "100-continue"}}, std::nullopt, false);
  // Waits for the 100 response, which the server must send once the handler starts reading.
  ASSERT_TRUE(client.RunUntil([&] { return !client.Stream(id).informational.empty(); }));
  EXPECT_EQ(client.Stream(id).informational, std::vector<int>{100});
  // Resumes the deferred body and ends the stream with it.
  client.SendBody(id, "after continue", true);
  ASSERT_TRUE(client.RunUntilDone(id));
  EXPECT_EQ(client.Stream(id).status, 200);
  EXPECT_EQ(client.Stream(id).body, "after continue");
}

// How a handler ends, and what the client must see; all on one connection, at once.
struct EndingCase {
  const char* path;
  int status;  // 0: no response headers
  std::optional<std::string> content_length;
  std::string body;
  std::optional<std::uint32_t> reset;  // RST_STREAM code
};

// Every way of ending is sent on one connection at once, so a failure on one stream must stay on
// that stream.
TEST(Http2Exchange, EndsEveryStreamTheWayItsHandlerEnded) {
  ServerFixture server(PriorKnowledge(), [](HttpContext& context) -> asio::awaitable<void> {
    const std::string& path = context.Request().path;
    if (path == "/returns") co_return;
    if (path == "/throws-before-start") {
      context.Response().headers.Add("x-lost", "1");
      throw std::runtime_error("handler failed");
    }
    if (path == "/throws-after-start") {
      co_await context.WriteBodyAsync(std::string_view("partial"));
      throw std::runtime_error("handler failed late");
    }
    if (path == "/aborts") {
      context.Abort();
      co_return;
    }
    if (path == "/completes-with-interim-status") {
      // Completing fails (HTTP/2 needs a final status): the failure still gets its 500.
      context.Response().status = 103;
      co_await context.CompleteAsync();
    }
    if (path == "/writes-without-completing") {
      co_await context.WriteBodyAsync(std::string_view("written"));
      co_return;
    }
    if (path == "/head-start-only") {
      context.Response().status = 204;
      co_await context.StartResponseAsync();
      co_return;
    }
    co_await RespondAsync(context, "fine");
  });

  // Rows with a reset code only check the reset: a stream stopped after its headers went out
  // cannot be changed into a 500, while failures before the start still get one.
  const std::vector<EndingCase> cases = {
      {"/returns", 200, "0", "", std::nullopt},
      {"/throws-before-start", 500, "0", "", std::nullopt},
      {"/throws-after-start", 200, std::nullopt, "", NGHTTP2_INTERNAL_ERROR},
      {"/aborts", 0, std::nullopt, "", NGHTTP2_INTERNAL_ERROR},
      {"/completes-with-interim-status", 500, "0", "", std::nullopt},
      {"/writes-without-completing", 200, std::nullopt, "written", std::nullopt},
      {"/head-start-only", 204, std::nullopt, "", std::nullopt},
      {"/fine", 200, std::nullopt, "fine", std::nullopt},
  };
  H2Client client(server.Port());
  std::vector<std::int32_t> ids;
  // All requests are submitted before any is run, so their streams are open together on the same
  // connection.
  for (const auto& c : cases)
    ids.push_back(client.Get(c.path));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    ASSERT_TRUE(client.RunUntilDone(ids[i]));
    const ClientStream& stream = client.Stream(ids[i]);
    EXPECT_EQ(stream.reset, cases[i].reset);
    if (cases[i].reset) continue;
    EXPECT_EQ(stream.status, cases[i].status);
    EXPECT_TRUE(stream.ended);
    EXPECT_EQ(stream.Header("content-length"), cases[i].content_length);
    EXPECT_EQ(stream.body, cases[i].body);
    // The header added before the throw must not leak into the 500 that replaces the response.
    EXPECT_FALSE(stream.Header("x-lost").has_value());
  }
  // No GOAWAY: handler failures reset streams, never the whole connection.
  EXPECT_FALSE(client.GoAwayCode().has_value());
}

TEST(Http2Exchange, UpgradesAreRefusedOnHttp2) {
  std::promise<bool> refused;
  ServerFixture server(PriorKnowledge(), [&](HttpContext& context) -> asio::awaitable<void> {
    bool threw = false;
    try {
      // HTTP/2 has no connection upgrade, so this call is expected to throw InvalidOperationError.
      co_await context.UpgradeAsync();
    } catch (const InvalidOperationError&) {
      threw = true;
    }
    // Also checks the request was never marked as an upgrade and really arrived over HTTP/2.
    refused.set_value(threw && !context.Request().is_upgrade &&
                      context.Request().version == HttpVersion::Http2);
    co_await RespondAsync(context, "no");
  });
  H2Client client(server.Port());
  const auto id = client.Get("/ws");
  ASSERT_TRUE(client.RunUntilDone(id));
  EXPECT_TRUE(refused.get_future().get());
}

}  // namespace
}  // namespace tallwick::platform::http::http2::testing
