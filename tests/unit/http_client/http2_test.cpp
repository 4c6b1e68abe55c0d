// HTTP/2 to upstreams: our own server over TLS (ALPN "h2") and with prior knowledge on plain TCP.
// Streams with bodies and trailers both ways, many streams on one connection, resets,
// cancellation of one stream, flow control against a reader that does not read, and the
// version choice when the server speaks only HTTP/1.1.

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "fixtures/test_ca.h"
#include "platform/http/client/http_client.h"
#include "upstream_fixture.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::tallwick::testing::ServerFixtureOptions;
using ::tallwick::testing::TestCa;
using testing::RunIoUntilDone;
using testing::Upstream;

// `size` bytes of 'a' to 'z' over and over, part by part, with optional trailers.
class PatternBody final : public HttpBodySource {
 public:
  PatternBody(std::uint64_t size, bool sized, HttpHeaders trailers = {})
      : size_(size), sized_(sized), trailers_(std::move(trailers)) {}
  std::optional<std::uint64_t> Length() const override {
    return sized_ ? std::optional<std::uint64_t>(size_) : std::nullopt;
  }
  asio::awaitable<std::size_t> ReadAsync(std::span<char> buffer) override {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - sent_));
    for (std::size_t i = 0; i < n; ++i)
      buffer[i] = static_cast<char>('a' + (sent_ + i) % 26);
    sent_ += n;
    co_return n;
  }
  const HttpHeaders* Trailers() const override { return trailers_.Empty() ? nullptr : &trailers_; }

 private:
  std::uint64_t size_;
  bool sized_;
  HttpHeaders trailers_;
  std::uint64_t sent_ = 0;
};

bool IsPattern(const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != static_cast<char>('a' + i % 26)) return false;
  }
  return true;
}

// An upstream and how to reach it.
struct Peer {
  std::unique_ptr<Upstream> upstream;
  std::string base;  // "https://127.0.0.1:port"
};

class HttpClientHttp2 : public ::testing::Test {
 protected:
  HttpClientHttp2()
      : root_(TestCa::CreateRoot()),
        issuer_(root_.CreateIntermediate("Tallwick Test Issuing CA")) {}

  // TLS offering `alpn`, or prior-knowledge HTTP/2 on plain TCP.
  Peer Serve(bool tls, std::vector<std::string> alpn = {"h2", "http/1.1"},
             ServerFixtureOptions options = {}) {
    if (tls) {
      options.certificate = issuer_.IssueServer({"localhost"});
      options.chain = {issuer_.Authority()};
      options.alpn = std::move(alpn);
    } else {
      options.listeners = {{.http2_prior_knowledge = true}};
    }
    auto upstream = std::make_unique<Upstream>(std::move(options));
    const std::string base =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(upstream->Port());
    return Peer{std::move(upstream), base};
  }

  static HttpClient Client(std::vector<std::string> alpn = {"h2", "http/1.1"}) {
    HttpClientHandlerSettings settings;
    settings.accept_any_server_certificate = true;
    settings.alpn_protocols = std::move(alpn);
    return HttpClient(HttpClientHandler::Create(std::move(settings)));
  }

  static HttpClientRequest Request(const Peer& peer, std::string method, const std::string& path,
                                   HttpVersionMode version = HttpVersionMode::Http2Exact) {
    HttpClientRequest request;
    request.method = std::move(method);
    request.uri = peer.base + path;
    request.version = version;
    return request;
  }

  TestCa root_;
  TestCa issuer_;
};

// GET, a streamed echo with and without a length, request trailers reaching the server and a
// gRPC-style answer whose status comes in trailers: all on one connection, over TLS and with
// prior knowledge.
TEST_F(HttpClientHttp2, ExchangesBodiesAndTrailersBothWaysOnOneConnection) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "prior knowledge");
    Peer peer = Serve(tls);
    HttpClient client = Client();
    asio::io_context io;
    auto exchange = [&]() -> asio::awaitable<bool> {
      // Over TLS a preference for HTTP/2 is enough: the server chooses "h2".
      HttpClientResponse hello = co_await client.SendAsync(
          Request(peer, "GET", "/hello",
                  tls ? HttpVersionMode::Http2OrLower : HttpVersionMode::Http2Exact));
      EXPECT_EQ(hello.StatusCode(), 200);
      EXPECT_EQ(hello.Version(), 20);
      EXPECT_EQ(hello.NegotiatedProtocol(), tls ? "h2" : "");
      EXPECT_EQ(co_await hello.ReadBodyToEndAsync(), "hello");

      for (const bool sized : {true, false}) {
        constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 7;
        HttpClientRequest echo = Request(peer, "POST", "/echo");
        echo.body = std::make_unique<PatternBody>(kSize, sized);
        HttpClientResponse echoed = co_await client.SendAsync(std::move(echo));
        EXPECT_EQ(echoed.Header("x-request-length"),
                  sized ? std::to_string(kSize) : std::string("chunked"));
        const std::string body = co_await echoed.ReadBodyToEndAsync();
        EXPECT_EQ(body.size(), kSize);
        EXPECT_TRUE(IsPattern(body));
        EXPECT_EQ(echoed.Trailers(), (HttpHeaders{{"x-body-length", std::to_string(kSize)}}));
      }

      HttpClientRequest with_trailers = Request(peer, "POST", "/trailers");
      with_trailers.body =
          std::make_unique<PatternBody>(100000, false, HttpHeaders{{"X-Checksum", "1234"}});
      HttpClientResponse listed = co_await client.SendAsync(std::move(with_trailers));
      EXPECT_EQ(co_await listed.ReadBodyToEndAsync(), "x-checksum: 1234\n");

      HttpClientRequest call = Request(peer, "POST", "/grpc");
      call.headers = {{"Content-Type", "application/grpc"}, {"TE", "trailers"}};
      call.body = std::make_unique<PatternBody>(10, true);
      HttpClientResponse answer = co_await client.SendAsync(std::move(call));
      EXPECT_EQ(co_await answer.ReadBodyToEndAsync(), "reply");
      EXPECT_EQ(answer.Trailers(), (HttpHeaders{{"grpc-status", "0"}, {"grpc-message", "fine"}}));
      co_return true;
    };
    EXPECT_TRUE(RunIoUntilDone(io, exchange()));
    EXPECT_EQ(peer.upstream->Application().ConnectionsSeen(), 1u);
  }
}

// Host becomes :authority, and the fields HTTP/2 forbids are left out (the server would refuse
// the stream otherwise); "te: trailers" stays. The target comes pre-parsed.
TEST_F(HttpClientHttp2, MapsTheHeadToHttp2Fields) {
  Peer peer = Serve(false);
  HttpClient client = Client();
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientRequest request;
    request.version = HttpVersionMode::Http2Exact;
    UpstreamTarget target = UpstreamTarget::FromUri(*net::Uri::TryCreateAbsolute(peer.base));
    target.path_and_query = "/headers";
    request.target = target;
    request.headers = {{"Host", "example.test"},   {"Connection", "keep-alive"},
                       {"Keep-Alive", "300"},      {"Proxy-Connection", "keep-alive"},
                       {"Transfer-Encoding", "x"}, {"Upgrade", "websocket"},
                       {"TE", "trailers"},         {"X-Custom", "Kept"}};
    HttpClientResponse response = co_await client.SendAsync(std::move(request));
    EXPECT_EQ(response.StatusCode(), 200);
    co_return co_await response.ReadBodyToEndAsync();
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange()), "example.test\nte: trailers\nx-custom: Kept\n");
}

asio::awaitable<std::string> Fetch(HttpClient& client, HttpClientRequest request) {
  HttpClientResponse response = co_await client.SendAsync(std::move(request));
  co_return co_await response.ReadBodyToEndAsync();
}

// Many requests at once share one connection; past the server's limit of concurrent streams
// another connection opens. Streams the server refused because they went out before its SETTINGS
// arrived are sent again, so every request succeeds.
TEST_F(HttpClientHttp2, MultiplexesStreamsUpToTheServersLimit) {
  struct Case {
    std::uint32_t server_limit;
    int requests;
    bool one_connection;
  };
  for (const Case& c : {Case{100, 60, true}, Case{2, 6, false}}) {
    SCOPED_TRACE("limit " + std::to_string(c.server_limit));
    ServerFixtureOptions options;
    options.limits.max_concurrent_streams = c.server_limit;
    Peer peer = Serve(false, {}, options);
    HttpClient client = Client();
    asio::io_context io;
    int done = 0;
    auto all = [&]() -> asio::awaitable<int> {
      // The first exchange brings the server's SETTINGS.
      EXPECT_EQ(co_await Fetch(client, Request(peer, "GET", "/hello")), "hello");
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
      int finished = 0;
      auto on_done = [&](std::exception_ptr) {
        if (++finished == c.requests) all_done.cancel();
      };
      for (int i = 0; i < c.requests; ++i) {
        auto one = [&]() -> asio::awaitable<void> {
          const std::string body = co_await Fetch(client, Request(peer, "GET", "/hello"));
          if (body == "hello") ++done;
        };
        asio::co_spawn(executor, one(), on_done);
      }
      co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return 0;
    };
    RunIoUntilDone(io, all());
    EXPECT_EQ(done, c.requests);
    const std::size_t connections = peer.upstream->Application().ConnectionsSeen();
    if (c.one_connection) {
      EXPECT_EQ(connections, 1u);
    } else {
      EXPECT_GE(connections, 2u);
      EXPECT_LE(connections, 3u);
    }
  }
}

// A stream the server resets fails as a reset, before or after the head; the connection goes on.
TEST_F(HttpClientHttp2, AResetStreamFailsAloneAsAConnectionReset) {
  Peer peer = Serve(false);
  HttpClient client = Client();
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<int> {
    int resets = 0;
    for (const char* path : {"/reset-head", "/reset"}) {
      try {
        co_await Fetch(client, Request(peer, "GET", path));
      } catch (const HttpRequestError& e) {
        if (e.Kind() == HttpRequestErrorKind::ConnectionReset && !e.NotProcessed()) ++resets;
      }
    }
    EXPECT_EQ(co_await Fetch(client, Request(peer, "GET", "/hello")), "hello");
    co_return resets;
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange()), 2);
  EXPECT_EQ(peer.upstream->Application().ConnectionsSeen(), 1u);
}

// A response head past 64 KiB is refused as malformed on either protocol; on HTTP/2 only its
// stream goes. HTTP/2 counts 32 bytes per field besides name and value, as HPACK does, so fewer
// fields reach the limit there (and stay within what the server can send).
TEST_F(HttpClientHttp2, AnOversizedHeadIsMalformedOnBothProtocols) {
  struct Case {
    bool http2;
    int fields;
  };
  for (const Case& c : {Case{false, 10000}, Case{true, 1700}}) {
    SCOPED_TRACE(c.http2 ? "HTTP/2" : "HTTP/1.1");
    ServerFixtureOptions options;
    options.listeners = {{.http2_prior_knowledge = c.http2}};
    Upstream upstream(options);
    const Peer peer{nullptr, "http://127.0.0.1:" + std::to_string(upstream.Port())};
    HttpClient client = Client();
    client.SetTimeout(10s);
    asio::io_context io;
    const HttpVersionMode version = c.http2 ? HttpVersionMode::Http2Exact : HttpVersionMode::Http11;
    auto exchange = [&]() -> asio::awaitable<std::optional<HttpRequestErrorKind>> {
      std::optional<HttpRequestErrorKind> kind;
      try {
        co_await Fetch(client,
                       Request(peer, "GET", "/huge-head?" + std::to_string(c.fields), version));
      } catch (const HttpRequestError& e) {
        kind = e.Kind();
      }
      EXPECT_EQ(co_await Fetch(client, Request(peer, "GET", "/hello", version)), "hello");
      co_return kind;
    };
    EXPECT_EQ(RunIoUntilDone(io, exchange()), HttpRequestErrorKind::MalformedResponse);
    EXPECT_EQ(upstream.Application().ConnectionsSeen(), c.http2 ? 1u : 2u);
  }
}

// Cancelling one request's token resets its stream only: the server sees that request aborted,
// and another stream on the same connection completes.
TEST_F(HttpClientHttp2, CancellationResetsOnlyItsStream) {
  Peer peer = Serve(false);
  HttpClient client = Client();
  asio::io_context io;
  async::CancellationSource source;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientResponse stalled =
        co_await client.SendAsync(Request(peer, "GET", "/stall-body"), source.Token());
    std::array<char, 16> buffer{};
    const std::size_t n = co_await stalled.ReadBodyAsync(buffer);
    EXPECT_EQ(std::string(buffer.data(), n), "start");
    HttpClientResponse other = co_await client.SendAsync(Request(peer, "GET", "/stall-body"));
    source.Cancel();
    bool canceled = false;
    try {
      co_await stalled.ReadBodyAsync(buffer);
    } catch (const OperationCanceledError&) {
      canceled = true;
    }
    EXPECT_TRUE(canceled);
    const std::size_t m = co_await other.ReadBodyAsync(buffer);
    co_return std::string(buffer.data(), m) + " " +
        co_await Fetch(client, Request(peer, "GET", "/hello"));
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange()), "start hello");
  for (int i = 0; i < 200 && !peer.upstream->Application().StallAborted(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer.upstream->Application().StallAborted());
  EXPECT_EQ(peer.upstream->Application().ConnectionsSeen(), 1u);
}

// A reader that does not read holds the upstream back: no more than the stream's window is
// buffered while 64 MiB wait on the server; then all of it arrives.
TEST_F(HttpClientHttp2, ASlowReaderHoldsTheUpstreamBack) {
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
  Peer peer = Serve(false);
  HttpClient client = Client();
  asio::io_context io;
  const std::size_t heap_before = mallinfo2().uordblks;
  std::size_t heap_paused = 0;
  auto exchange = [&]() -> asio::awaitable<std::uint64_t> {
    HttpClientResponse response =
        co_await client.SendAsync(Request(peer, "GET", "/big?" + std::to_string(kSize)));
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    heap_paused = mallinfo2().uordblks;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t received = 0;
    for (;;) {
      const std::size_t n = co_await response.ReadBodyAsync(buffer);
      if (n == 0) break;
      received += n;
    }
    co_return received;
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange()), kSize);
  EXPECT_LT(heap_paused - heap_before, 4u * 1024 * 1024);
}

// An HTTP/1.1-only server: a request that demands HTTP/2 fails with ProtocolNotSupported,
// whether "http/1.1" was offered too (the server picks it) or not (the handshake fails for want
// of a common protocol); one that prefers HTTP/2 runs on HTTP/1.1 and reuses that connection.
TEST_F(HttpClientHttp2, TheVersionChoiceMeetsAnHttp11OnlyServer) {
  Peer peer = Serve(true, {"http/1.1"});
  struct Case {
    std::vector<std::string> offer;
    HttpVersionMode version;
    std::optional<HttpRequestErrorKind> error;
  };
  const std::vector<Case> cases = {
      {{"h2", "http/1.1"}, HttpVersionMode::Http2Exact, HttpRequestErrorKind::ProtocolNotSupported},
      {{"h2"}, HttpVersionMode::Http2Exact, HttpRequestErrorKind::ProtocolNotSupported},
      {{"h2", "http/1.1"}, HttpVersionMode::Http2OrLower, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer.size());
    HttpClient client = Client(c.offer);
    asio::io_context io;
    auto exchange = [&]() -> asio::awaitable<std::optional<HttpRequestErrorKind>> {
      try {
        for (int i = 0; i < 2; ++i) {
          HttpClientResponse response =
              co_await client.SendAsync(Request(peer, "GET", "/hello", c.version));
          EXPECT_EQ(response.Version(), 11);
          EXPECT_EQ(co_await response.ReadBodyToEndAsync(), "hello");
        }
      } catch (const HttpRequestError& e) {
        co_return e.Kind();
      }
      co_return std::nullopt;
    };
    EXPECT_EQ(RunIoUntilDone(io, exchange()), c.error);
  }
  EXPECT_EQ(peer.upstream->Application().ConnectionsSeen(), 1u);
}

// Plain HTTP to an HTTP/1.1 server: a preference for HTTP/2 stays on HTTP/1.1 (no upgrade, no
// prior knowledge); a demand for HTTP/2 uses prior knowledge, which the server does not speak.
TEST_F(HttpClientHttp2, PlainHttpUsesHttp11UnlessHttp2IsDemanded) {
  Upstream upstream;
  HttpClient client = Client();
  asio::io_context io;
  const std::string uri = "http://127.0.0.1:" + std::to_string(upstream.Port()) + "/hello";
  auto exchange = [&](HttpVersionMode version) -> asio::awaitable<std::string> {
    HttpClientRequest request;
    request.uri = uri;
    request.version = version;
    try {
      HttpClientResponse response = co_await client.SendAsync(std::move(request));
      co_await response.ReadBodyToEndAsync();
      co_return "version " + std::to_string(response.Version());
    } catch (const HttpRequestError& e) {
      co_return e.Kind() == HttpRequestErrorKind::ProtocolNotSupported ? "not supported" : e.what();
    }
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange(HttpVersionMode::Http2OrLower)), "version 11");
  EXPECT_EQ(RunIoUntilDone(io, exchange(HttpVersionMode::Http2Exact)), "not supported");
}

// Time-outs on HTTP/2: for the head (the request time-out) and between body parts (the activity
// time-out); each ends its stream only, so the server sees the stalled request aborted.
TEST_F(HttpClientHttp2, TimeOutsEndTheirStreamWithATimeOutError) {
  Peer peer = Serve(false);
  HttpClient client = Client();
  client.SetTimeout(200ms);
  client.SetActivityTimeout(200ms);
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<int> {
    int timeouts = 0;
    try {
      co_await client.SendAsync(Request(peer, "GET", "/slow-head"));
    } catch (const HttpTimeoutError&) {
      ++timeouts;
    }
    HttpClientResponse stalled = co_await client.SendAsync(Request(peer, "GET", "/stall-body"));
    try {
      co_await stalled.ReadBodyToEndAsync();
    } catch (const HttpTimeoutError&) {
      ++timeouts;
    }
    EXPECT_EQ(co_await Fetch(client, Request(peer, "GET", "/hello")), "hello");
    co_return timeouts;
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange()), 2);
  for (int i = 0; i < 200 && !peer.upstream->Application().StallAborted(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer.upstream->Application().StallAborted());
  EXPECT_EQ(peer.upstream->Application().ConnectionsSeen(), 1u);
}

// After the server's GOAWAY, a stream still open on that connection goes on, and no new stream
// opens there: a new request runs on another connection, or, when the stopping server refuses it
// there too, fails as not processed (safe to send again) or as a refused connection (the stopped
// server's listener is closed), never as an ordinary error.
TEST_F(HttpClientHttp2, NoNewStreamOpensOnAConnectionAfterGoaway) {
  Peer peer = Serve(false);
  HttpClient client = Client();
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<bool> {
    HttpClientResponse first = co_await client.SendAsync(Request(peer, "GET", "/hello"));
    const std::optional<std::string> connection = first.Header("x-connection");
    co_await first.ReadBodyToEndAsync();
    HttpClientResponse open = co_await client.SendAsync(Request(peer, "GET", "/stall-body"));
    std::array<char, 16> buffer{};
    EXPECT_GT(co_await open.ReadBodyAsync(buffer), 0u);
    peer.upstream->StopGracefully();
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    try {
      HttpClientResponse next = co_await client.SendAsync(Request(peer, "GET", "/hello"));
      EXPECT_NE(next.Header("x-connection"), connection);
      EXPECT_EQ(co_await next.ReadBodyToEndAsync(), "hello");
    } catch (const HttpRequestError& e) {
      EXPECT_TRUE(e.NotProcessed() || e.Kind() == HttpRequestErrorKind::ConnectionRefused)
          << e.what();
    }
    co_return true;
  };
  EXPECT_TRUE(RunIoUntilDone(io, exchange()));
}

// The handler's lifetime and idle time-out apply to HTTP/2 connections as to pooled HTTP/1.1 ones.
TEST_F(HttpClientHttp2, HonoursTheConnectionLifetimeAndIdleTimeOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lifetime;
    std::chrono::milliseconds idle_timeout;
    std::size_t connections;
  };
  const std::vector<Case> cases = {{"within both", 10s, 10s, 1},
                                   {"past its lifetime", 50ms, 10s, 2},
                                   {"idle too long", 10s, 50ms, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer = Serve(false);
    HttpClientHandlerSettings settings;
    settings.pooled_connection_lifetime = c.lifetime;
    settings.pooled_connection_idle_timeout = c.idle_timeout;
    HttpClient client(HttpClientHandler::Create(std::move(settings)));
    asio::io_context io;
    auto exchange = [&]() -> asio::awaitable<std::string> {
      std::string text = co_await Fetch(client, Request(peer, "GET", "/hello"));
      asio::steady_timer pause(co_await asio::this_coro::executor, 150ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_return text + co_await Fetch(client, Request(peer, "GET", "/hello"));
    };
    EXPECT_EQ(RunIoUntilDone(io, exchange()), "hellohello");
    EXPECT_EQ(peer.upstream->Application().ConnectionsSeen(), c.connections);
  }
}

// An upgrade request that merely prefers HTTP/2 goes over HTTP/1.1, where upgrades exist, and
// hands over a TLS connection as a raw stream.
TEST_F(HttpClientHttp2, AnUpgradePreferringHttp2GoesOverHttp11) {
  Peer peer = Serve(true);
  HttpClient client = Client();
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientRequest request = Request(peer, "GET", "/upgrade", HttpVersionMode::Http2OrLower);
    request.headers = {{"Connection", "Upgrade"}, {"Upgrade", "test-protocol"}};
    HttpClientResponse response = co_await client.SendAsync(std::move(request));
    EXPECT_EQ(response.StatusCode(), 101);
    EXPECT_EQ(response.NegotiatedProtocol(), "http/1.1");
    std::unique_ptr<ByteTransport> stream = response.DetachUpgradedStream();
    co_await stream->WriteAsync(std::string_view("ping"));
    co_await stream->ShutdownSendAsync();
    std::string received;
    std::array<char, 64> buffer{};
    for (;;) {
      const std::size_t n = co_await stream->ReadSomeAsync(buffer);
      if (n == 0) break;
      received.append(buffer.data(), n);
    }
    co_return received;
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange()), "readypingbye");
}

// A server that ends an idle connection with GOAWAY: the next request opens a new connection
// and succeeds.
TEST_F(HttpClientHttp2, AConnectionEndedByGoawayIsNotUsedAgain) {
  ServerFixtureOptions options;
  options.limits.keep_alive_timeout = 100ms;
  Peer peer = Serve(false, {}, options);
  HttpClient client = Client();
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    std::string first = co_await Fetch(client, Request(peer, "GET", "/hello"));
    asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return first + co_await Fetch(client, Request(peer, "GET", "/hello"));
  };
  EXPECT_EQ(RunIoUntilDone(io, exchange()), "hellohello");
  EXPECT_EQ(peer.upstream->Application().ConnectionsSeen(), 2u);
}

}  // namespace
}  // namespace tallwick::platform::http::client
