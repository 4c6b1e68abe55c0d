// HTTP/1.1 exchanges where the request body is sent while the response arrives: echoing
// upstreams, early answers, failing and stalled body sources, request trailers, upgrades.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "fixtures/test_ca.h"
#include "platform/http/client/http_client.h"
#include "upstream_fixture.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::tallwick::testing::TestCa;
using testing::RunIo;
using testing::RunIoUntilDone;
using testing::Upstream;

// What a body source did, kept by the test after the client destroyed the source.
struct SourceLog {
  std::uint64_t pulled = 0;
  bool destroyed = false;
};

// `size` bytes ('a' to 'z' over and over) part by part; then, with `stall`, waits for a long
// time (until cancelled), or with `fail_after`, throws once that many bytes went out.
class TestBody final : public HttpBodySource {
 public:
  struct Options {
    std::uint64_t size = 0;
    bool sized = false;
    bool stall = false;
    std::optional<std::uint64_t> fail_after;
    HttpHeaders trailers;
  };
  TestBody(Options options, std::shared_ptr<SourceLog> log)
      : options_(std::move(options)), log_(std::move(log)) {}
  ~TestBody() override { log_->destroyed = true; }

  std::optional<std::uint64_t> Length() const override {
    return options_.sized ? std::optional<std::uint64_t>(options_.size) : std::nullopt;
  }
  asio::awaitable<std::size_t> ReadAsync(std::span<char> buffer) override {
    if (options_.fail_after && log_->pulled >= *options_.fail_after) {
      throw std::runtime_error("the source failed");
    }
    if (log_->pulled == options_.size && options_.stall) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 20s);
      co_await wait.async_wait(asio::use_awaitable);
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), options_.size - log_->pulled));
    for (std::size_t i = 0; i < n; ++i)
      buffer[i] = static_cast<char>('a' + (log_->pulled + i) % 26);
    log_->pulled += n;
    co_return n;
  }
  const HttpHeaders* Trailers() const override {
    return options_.trailers.Empty() ? nullptr : &options_.trailers;
  }

 private:
  Options options_;
  std::shared_ptr<SourceLog> log_;
};

TestBody::Options Sized(std::uint64_t size, bool sized) {
  TestBody::Options options;
  options.size = size;
  options.sized = sized;
  return options;
}

HttpClientRequest Post(std::string path, TestBody::Options options,
                       std::shared_ptr<SourceLog> log) {
  HttpClientRequest request;
  request.method = "POST";
  request.uri = std::move(path);
  request.body = std::make_unique<TestBody>(std::move(options), std::move(log));
  return request;
}

HttpClient MakeClient(std::uint16_t port) {
  HttpClient client(HttpClientHandler::Create(HttpClientHandlerSettings{}));
  client.SetBaseAddress(net::Uri::TryCreateAbsolute("http://127.0.0.1:" + std::to_string(port)));
  return client;
}

bool DetachRefused(HttpClientResponse& response) {
  try {
    response.DetachUpgradedStream();
  } catch (const InvalidOperationError&) {
    return true;
  }
  return false;
}

// 64 MiB through an upstream that echoes as it reads, over TCP and TLS (one read and one write
// at a time on the connection): far more than the socket buffers hold, so sending the whole body
// before reading would stall both sides. The head comes back long before the body went out; the
// connection, answered early, is not reused.
TEST(HttpClientDuplex, AnEchoingUpstreamStreamsBackALargeUploadWhileItIsSent) {
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
  const TestCa authority = TestCa::CreateRoot();
  for (const bool tls : {false, true}) {
    std::unique_ptr<Upstream> upstream =
        tls ? std::make_unique<Upstream>(authority.IssueServer({"localhost"}))
            : std::make_unique<Upstream>();
    asio::io_context io;
    HttpClientHandlerSettings settings;
    settings.accept_any_server_certificate = true;
    HttpClient client(HttpClientHandler::Create(settings));
    client.SetBaseAddress(net::Uri::TryCreateAbsolute(
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(upstream->Port())));
    for (const bool sized : {true, false}) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "TCP, ") + (sized ? "sized" : "chunked"));
      auto log = std::make_shared<SourceLog>();
      auto exchange = [&]() -> asio::awaitable<std::uint64_t> {
        HttpClientResponse response =
            co_await client.SendAsync(Post("/echo", Sized(kSize, sized), log));
        EXPECT_LT(log->pulled, kSize);
        std::vector<char> buffer(64 * 1024);
        std::uint64_t received = 0;
        bool same = true;
        for (;;) {
          const std::size_t n = co_await response.ReadBodyAsync(buffer);
          if (n == 0) break;
          for (std::size_t i = 0; i < n && same; ++i)
            same = buffer[i] == static_cast<char>('a' + (received + i) % 26);
          received += n;
        }
        EXPECT_TRUE(same);
        EXPECT_EQ(response.Trailers(), (HttpHeaders{{"X-Body-Length", std::to_string(kSize)}}));
        co_return received;
      };
      EXPECT_EQ(RunIo(io, exchange()), kSize);
      EXPECT_TRUE(log->destroyed);
    }
    EXPECT_EQ(upstream->Application().ConnectionsSeen(), 2u);
  }
}

// An upstream that refuses the body at once: the 413 and its body arrive while the body is still
// being sent; the rest is not sent, the source is let go of and the connection is not reused.
TEST(HttpClientDuplex, AnEarlyAnswerStopsTheUploadAndClosesTheConnection) {
  constexpr std::uint64_t kSize = 32ull * 1024 * 1024;
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "sized" : "chunked");
    auto log = std::make_shared<SourceLog>();
    auto exchange = [&]() -> asio::awaitable<std::string> {
      HttpClientResponse response =
          co_await client.SendAsync(Post("/reject", Sized(kSize, sized), log));
      EXPECT_EQ(response.StatusCode(), 413);
      std::string body = co_await response.ReadBodyToEndAsync();
      EXPECT_TRUE(log->destroyed);
      EXPECT_LT(log->pulled, kSize);
      HttpClientRequest next;
      next.uri = "/hello";
      HttpClientResponse hello = co_await client.SendAsync(std::move(next));
      body += co_await hello.ReadBodyToEndAsync();
      co_return body;
    };
    EXPECT_EQ(RunIo(io, exchange()), "too largehello");
  }
  // Each /hello needed a new connection; the second /reject went on the first /hello's.
  EXPECT_EQ(upstream.Application().ConnectionsSeen(), 3u);
}

// A body fully sent before the answer leaves the connection reusable.
TEST(HttpClientDuplex, AConnectionIsReusedWhenTheBodyWentOutBeforeTheAnswer) {
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  auto exchange = [&]() -> asio::awaitable<std::string> {
    std::string text;
    for (int i = 0; i < 3; ++i) {
      auto log = std::make_shared<SourceLog>();
      HttpClientResponse response =
          co_await client.SendAsync(Post("/count", Sized(100000, i % 2 == 0), log));
      text += co_await response.ReadBodyToEndAsync() + " ";
    }
    co_return text;
  };
  EXPECT_EQ(RunIo(io, exchange()), "100000 100000 100000 ");
  EXPECT_EQ(upstream.Application().ConnectionsSeen(), 1u);
}

// A source that throws: its error reaches the caller, from SendAsync when the head has not come
// yet (the server counts the whole body first), else from the next body read (the echo has
// answered already).
TEST(HttpClientDuplex, AFailingBodySourceEndsTheExchangeWithItsError) {
  struct Case {
    const char* path;
    bool fails_in_send;
  };
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  for (const Case& c : {Case{"/count", true}, Case{"/echo", false}}) {
    SCOPED_TRACE(c.path);
    auto log = std::make_shared<SourceLog>();
    auto exchange = [&]() -> asio::awaitable<std::string> {
      std::optional<HttpClientResponse> response;
      try {
        TestBody::Options options = Sized(10'000'000, false);
        options.fail_after = 5'000'000;
        response.emplace(co_await client.SendAsync(Post(c.path, options, log)));
        EXPECT_FALSE(c.fails_in_send);
        co_await response->ReadBodyToEndAsync();
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(log->destroyed);
        co_return e.what();
      }
      co_return "";
    };
    EXPECT_EQ(RunIo(io, exchange()), "the source failed");
  }
}

// Cancelling the request's token, or dropping the response, stops a sender that waits on its
// source, on HTTP/1.1 and HTTP/2; the source is let go of at once rather than when its wait would
// have ended.
TEST(HttpClientDuplex, CancellationAndDroppingTheResponseStopTheSender) {
  for (const bool http2 : {false, true}) {
    Upstream upstream({.listeners = {{.http2_prior_knowledge = http2}}});
    asio::io_context io;
    HttpClient client = MakeClient(upstream.Port());
    for (const bool cancel : {true, false}) {
      SCOPED_TRACE(std::string(http2 ? "HTTP/2, " : "HTTP/1.1, ") +
                   (cancel ? "cancelled" : "dropped"));
      auto log = std::make_shared<SourceLog>();
      async::CancellationSource source;
      const auto started = std::chrono::steady_clock::now();
      auto exchange = [&]() -> asio::awaitable<bool> {
        std::optional<HttpClientResponse> response;
        TestBody::Options options = Sized(1000, false);
        options.stall = true;
        HttpClientRequest request = Post("/echo", options, log);
        if (http2) request.version = HttpVersionMode::Http2Exact;
        response.emplace(co_await client.SendAsync(std::move(request), source.Token()));
        std::array<char, 1000> buffer{};
        EXPECT_GT(co_await response->ReadBodyAsync(buffer), 0u);
        if (!cancel) {
          response.reset();
          // The stop runs on its own; wait for it (bounded) rather than for the stalled source.
          asio::steady_timer tick(co_await asio::this_coro::executor);
          for (int i = 0; i < 500 && !log->destroyed; ++i) {
            tick.expires_after(10ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          co_return log->destroyed;
        }
        source.Cancel();
        co_await response->StopRequestBodyAsync();
        EXPECT_TRUE(log->destroyed);
        bool canceled = false;
        try {
          co_await response->ReadBodyAsync(buffer);
        } catch (const OperationCanceledError&) {
          canceled = true;
        }
        co_return canceled;
      };
      EXPECT_TRUE(RunIoUntilDone(io, exchange()));
      EXPECT_TRUE(log->destroyed);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    }
  }
}

// Trailers of a chunked body reach the server; a body with a length has nowhere to put them.
TEST(HttpClientDuplex, RequestTrailersGoWithAChunkedBody) {
  struct Case {
    bool sized;
    const char* expected;
  };
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  for (const Case& c : {Case{false, "X-Checksum: 1234\nX-Note: end\n"}, Case{true, ""}}) {
    SCOPED_TRACE(c.sized ? "sized" : "chunked");
    auto log = std::make_shared<SourceLog>();
    auto exchange = [&]() -> asio::awaitable<std::string> {
      TestBody::Options options = Sized(70000, c.sized);
      options.trailers = {{"X-Checksum", "1234"}, {"X-Note", "end"}};
      HttpClientResponse response = co_await client.SendAsync(Post("/trailers", options, log));
      co_return co_await response.ReadBodyToEndAsync();
    };
    EXPECT_EQ(RunIo(io, exchange()), c.expected);
  }
}

// A 101 answer to an upgrade request hands over the raw connection: the server's first bytes
// (sent with the 101) come first, then an echo, then its answer to the client's half-close.
TEST(HttpClientDuplex, AnUpgradeDetachesTheConnectionAsARawStream) {
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientRequest request;
    request.uri = "/upgrade";
    request.headers = {{"Connection", "Upgrade"}, {"Upgrade", "test-protocol"}};
    HttpClientResponse response = co_await client.SendAsync(std::move(request));
    EXPECT_EQ(response.StatusCode(), 101);
    EXPECT_EQ(response.Header("upgrade"), "test-protocol");
    EXPECT_EQ(co_await response.ReadBodyToEndAsync(), "");
    std::unique_ptr<ByteTransport> stream = response.DetachUpgradedStream();
    EXPECT_TRUE(DetachRefused(response));
    std::string received;
    std::array<char, 64> buffer{};
    while (received.size() < 5) {
      const std::size_t n = co_await stream->ReadSomeAsync(buffer);
      if (n == 0) break;
      received.append(buffer.data(), n);
    }
    co_await stream->WriteAsync(std::string_view("ping"));
    while (received.size() < 9) {
      const std::size_t n = co_await stream->ReadSomeAsync(buffer);
      if (n == 0) break;
      received.append(buffer.data(), n);
    }
    co_await stream->ShutdownSendAsync();
    for (;;) {
      const std::size_t n = co_await stream->ReadSomeAsync(buffer);
      if (n == 0) break;
      received.append(buffer.data(), n);
    }
    co_return received;
  };
  EXPECT_EQ(RunIo(io, exchange()), "readypingbye");
  // An ordinary answer has no stream to detach.
  auto plain = [&]() -> asio::awaitable<bool> {
    HttpClientRequest request;
    request.uri = "/hello";
    HttpClientResponse response = co_await client.SendAsync(std::move(request));
    co_return DetachRefused(response);
  };
  EXPECT_TRUE(RunIo(io, plain()));
}

}  // namespace
}  // namespace tallwick::platform::http::client
