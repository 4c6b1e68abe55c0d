// Exchanges with our own HttpServer: bodies both ways, streaming, keep-alive and pooling.

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/http/client/connection_pool.h"
#include "platform/http/client/http_client.h"
#include "platform/http/client/http_client_factory.h"
#include "upstream_fixture.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RunIo;
using testing::Upstream;

// A body of `size` bytes produced part by part, never held whole; chunked unless `sized`.
class GeneratedBody final : public HttpBodySource {
 public:
  GeneratedBody(std::uint64_t size, bool sized) : size_(size), sized_(sized) {}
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

 private:
  std::uint64_t size_;
  bool sized_;
  std::uint64_t sent_ = 0;
};

HttpClientRequest MakeRequest(std::string method, std::string uri, HttpHeaders headers = {}) {
  HttpClientRequest request;
  request.method = std::move(method);
  request.uri = std::move(uri);
  request.headers = std::move(headers);
  return request;
}

HttpClient MakeClient(std::uint16_t port,
                      HttpClientHandlerSettings settings = HttpClientHandlerSettings{}) {
  HttpClient client(HttpClientHandler::Create(std::move(settings)));
  client.SetBaseAddress(net::Uri::TryCreateAbsolute("http://127.0.0.1:" + std::to_string(port)));
  return client;
}

TEST(HttpClientExchange, GetsAResponseWithItsHeadersAndBody) {
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientResponse response = co_await client.SendAsync(MakeRequest("GET", "/hello"));
    EXPECT_EQ(response.StatusCode(), 200);
    EXPECT_EQ(response.Version(), 11);
    EXPECT_EQ(response.Header("content-length"), "5");
    co_return co_await response.ReadBodyToEndAsync();
  };
  EXPECT_EQ(RunIo(io, exchange()), "hello");
}

// The same upstream (listening on every IPv4 and IPv6 address) by IPv4 and IPv6 literals and by
// a name the resolver answers; the Host header carries brackets and the port.
TEST(HttpClientExchange, ConnectsOverIpv4Ipv6AndResolvedNames) {
  Upstream upstream;
  asio::io_context io;
  HttpClient client(HttpClientHandler::Create(HttpClientHandlerSettings{}));
  const std::string port = std::to_string(upstream.Port());
  for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    auto exchange = [&]() -> asio::awaitable<std::string> {
      HttpClientResponse response =
          co_await client.SendAsync(MakeRequest("GET", "http://" + host + ":" + port + "/hello"));
      co_return co_await response.ReadBodyToEndAsync();
    };
    EXPECT_EQ(RunIo(io, exchange()), "hello");
  }
  EXPECT_EQ(upstream.Application().ConnectionsSeen(), 3u);
}

// Request bodies with a length and chunked, small and spanning many reads, echoed back chunked
// with a trailer that counts what the server received.
TEST(HttpClientExchange, PostsBodiesWithLengthOrChunkedAndReadsChunkedTrailers) {
  struct Case {
    std::uint64_t size;
    bool sized;
  };
  const std::vector<Case> cases = {{0, true},  {11, true},  {300000, true},
                                   {0, false}, {11, false}, {300000, false}};
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.sized ? " sized" : " chunked"));
    auto exchange = [&]() -> asio::awaitable<int> {
      HttpClientRequest request = MakeRequest("POST", "/echo");
      request.body = std::make_unique<GeneratedBody>(c.size, c.sized);
      HttpClientResponse response = co_await client.SendAsync(std::move(request));
      EXPECT_EQ(response.Header("x-request-length"),
                c.sized ? std::to_string(c.size) : std::string("chunked"));
      const std::string body = co_await response.ReadBodyToEndAsync();
      EXPECT_EQ(body.size(), c.size);
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != static_cast<char>('a' + i % 26)) {
          ADD_FAILURE() << "byte " << i << " differs";
          break;
        }
      }
      // An empty echo may come back with a Content-Length instead, without trailers.
      if (response.Header("transfer-encoding")) {
        EXPECT_EQ(response.Trailers(), (HttpHeaders{{"X-Body-Length", std::to_string(c.size)}}));
      } else {
        EXPECT_EQ(c.size, 0u);
        EXPECT_TRUE(response.Trailers().Empty());
      }
      co_return response.StatusCode();
    };
    EXPECT_EQ(RunIo(io, exchange()), 200);
  }
}

// 50 MiB up and 50 MiB down go through fixed buffers: the heap never grows by anything near
// the body.
TEST(HttpClientExchange, StreamsLargeBodiesWithBoundedMemory) {
  constexpr std::uint64_t kSize = 50ull * 1024 * 1024;
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  const std::size_t heap_before = mallinfo2().uordblks;
  std::size_t heap_peak = heap_before;
  auto exchange = [&]() -> asio::awaitable<std::uint64_t> {
    HttpClientRequest upload = MakeRequest("POST", "/count");
    upload.body = std::make_unique<GeneratedBody>(kSize, false);
    HttpClientResponse counted = co_await client.SendAsync(std::move(upload));
    EXPECT_EQ(co_await counted.ReadBodyToEndAsync(), std::to_string(kSize));
    heap_peak = std::max<std::size_t>(heap_peak, mallinfo2().uordblks);
    HttpClientResponse response =
        co_await client.SendAsync(MakeRequest("GET", "/big?" + std::to_string(kSize)));
    std::vector<char> buffer(32 * 1024);
    std::uint64_t received = 0;
    for (;;) {
      const std::size_t n = co_await response.ReadBodyAsync(buffer);
      if (n == 0) break;
      received += n;
      heap_peak = std::max<std::size_t>(heap_peak, mallinfo2().uordblks);
    }
    co_return received;
  };
  EXPECT_EQ(RunIo(io, exchange()), kSize);
  EXPECT_LT(heap_peak - heap_before, 8u * 1024 * 1024);
}

TEST(HttpClientExchange, ReusesAConnectionOnlyAfterTheResponseWasReadToItsEnd) {
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  const HttpHeaders close_headers = {{"Connection", "close"}};
  auto exchange = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 5; ++i) {
      HttpClientResponse response = co_await client.SendAsync(MakeRequest("GET", "/hello"));
      co_await response.ReadBodyToEndAsync();
    }
    EXPECT_EQ(upstream.Application().ConnectionsSeen(), 1u);
    // A response abandoned before its end takes its connection with it.
    {
      HttpClientResponse response = co_await client.SendAsync(MakeRequest("GET", "/big?1000000"));
      std::vector<char> some(100);
      co_await response.ReadBodyAsync(some);
    }
    HttpClientResponse next = co_await client.SendAsync(MakeRequest("GET", "/hello"));
    co_await next.ReadBodyToEndAsync();
    EXPECT_EQ(upstream.Application().ConnectionsSeen(), 2u);
    // A request that asks to close leaves nothing to reuse.
    HttpClientResponse closing =
        co_await client.SendAsync(MakeRequest("GET", "/hello", close_headers));
    co_await closing.ReadBodyToEndAsync();
    HttpClientResponse after = co_await client.SendAsync(MakeRequest("GET", "/hello"));
    co_await after.ReadBodyToEndAsync();
    co_return true;
  };
  RunIo(io, exchange());
  EXPECT_EQ(upstream.Application().ConnectionsSeen(), 3u);
}

// A pooled connection is reused within its lifetime and idle time-out, and never past either.
TEST(HttpClientExchange, HonoursTheConnectionLifetimeAndIdleTimeOut) {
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
    Upstream upstream;
    asio::io_context io;
    HttpClientHandlerSettings settings;
    settings.pooled_connection_lifetime = c.lifetime;
    settings.pooled_connection_idle_timeout = c.idle_timeout;
    HttpClient client = MakeClient(upstream.Port(), std::move(settings));
    auto exchange = [&]() -> asio::awaitable<bool> {
      HttpClientResponse first = co_await client.SendAsync(MakeRequest("GET", "/hello"));
      co_await first.ReadBodyToEndAsync();
      asio::steady_timer pause(io, 120ms);
      co_await pause.async_wait(asio::use_awaitable);
      HttpClientResponse second = co_await client.SendAsync(MakeRequest("GET", "/hello"));
      co_await second.ReadBodyToEndAsync();
      co_return first.Header("x-connection") == second.Header("x-connection");
    };
    EXPECT_EQ(RunIo(io, exchange()), c.connections == 1);
    EXPECT_EQ(upstream.Application().ConnectionsSeen(), c.connections);
  }
}

// Two requests at once need two connections; the pool keeps at most the allowed number of them
// idle, so the next pair opens a new connection unless both were kept.
TEST(HttpClientExchange, KeepsABoundedNumberOfIdleConnections) {
  struct Case {
    std::size_t max_idle;
    std::size_t connections;
  };
  for (const Case& c : {Case{1, 3}, Case{2, 2}}) {
    SCOPED_TRACE("max idle " + std::to_string(c.max_idle));
    Upstream upstream;
    asio::io_context io;
    HttpClientHandlerSettings settings;
    settings.max_idle_connections_per_server = c.max_idle;
    HttpClient client = MakeClient(upstream.Port(), std::move(settings));
    auto fetch = [&]() -> asio::awaitable<std::string> {
      HttpClientResponse response = co_await client.SendAsync(MakeRequest("GET", "/hello"));
      co_return co_await response.ReadBodyToEndAsync();
    };
    auto pairs = [&]() -> asio::awaitable<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      for (int round = 0; round < 2; ++round) {
        auto [a, b] = co_await (fetch() && fetch());
        EXPECT_EQ(a + b, "hellohello");
      }
      co_return true;
    };
    RunIo(io, pairs());
    EXPECT_EQ(upstream.Application().ConnectionsSeen(), c.connections);
  }
}

// Sockets of this process in CLOSE-WAIT (the peer closed, this side did not) toward the port.
std::size_t CloseWaitSocketsTo(std::uint16_t port) {
  std::size_t count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::string remote_port = remote.substr(remote.find(':') + 1);
      if (state == "08" && std::stoul(remote_port, nullptr, 16) == port) ++count;
    }
  }
  return count;
}

// Fetches /hello on `parallel` connections at once, so that many go back to the pool; then, once
// the upstream closed them, the pool holds none and no socket is left in CLOSE-WAIT toward it;
// the next request goes out on a new connection.
void ExpectClosedIdleConnectionsDropped(std::uint16_t port, int parallel) {
  asio::io_context io;
  HttpClient client = MakeClient(port);
  client.SetTimeout(5s);
  const ConnectionPool& pool = ConnectionPool::For(io.get_executor());
  auto fetch = [&]() -> asio::awaitable<std::string> {
    HttpClientResponse response = co_await client.SendAsync(MakeRequest("GET", "/hello"));
    co_return co_await response.ReadBodyToEndAsync();
  };
  auto run = [&]() -> asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    if (parallel == 3) {
      auto [a, b, c] = co_await (fetch() && fetch() && fetch());
      EXPECT_EQ(a + b + c, "hellohellohello");
    } else {
      EXPECT_EQ(co_await fetch(), "hello");
    }
    EXPECT_EQ(pool.IdleCount(), static_cast<std::size_t>(parallel));
    // Give the upstream up to 5 s to close them.
    for (int i = 0; i < 250 && (pool.IdleCount() > 0 || CloseWaitSocketsTo(port) > 0); ++i) {
      asio::steady_timer pause(io, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(pool.IdleCount(), 0u);
    EXPECT_EQ(CloseWaitSocketsTo(port), 0u);
    EXPECT_EQ(co_await fetch(), "hello");
    co_return true;
  };
  RunIo(io, run());
}

// An upstream that closes its idle keep-alive connections, with a FIN right after its answer or
// with a reset once its keep-alive time passed: the pool drops them at once instead of keeping
// them (half-closed) until the next request.
TEST(HttpClientExchange, IdleConnectionsTheUpstreamClosesLeaveThePoolAtOnce) {
  {
    SCOPED_TRACE("closed after the answer");
    testing::RawServer upstream("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    ExpectClosedIdleConnectionsDropped(upstream.Port(), 1);
    EXPECT_EQ(upstream.Accepted(), 2u);
  }
  {
    SCOPED_TRACE("keep-alive time out");
    ::tallwick::testing::ServerFixtureOptions options;
    options.limits.keep_alive_timeout = 200ms;
    Upstream upstream(options);
    ExpectClosedIdleConnectionsDropped(upstream.Port(), 3);
    EXPECT_EQ(upstream.Application().ConnectionsSeen(), 4u);
  }
}

TEST(HttpClientExchange, HeadAndNoContentResponsesHaveNoBodyAndKeepTheConnection) {
  Upstream upstream;
  asio::io_context io;
  HttpClient client = MakeClient(upstream.Port());
  auto exchange = [&]() -> asio::awaitable<bool> {
    HttpClientResponse head = co_await client.SendAsync(MakeRequest("HEAD", "/hello"));
    EXPECT_EQ(head.Header("content-length"), "5");
    EXPECT_EQ(co_await head.ReadBodyToEndAsync(), "");
    HttpClientResponse empty = co_await client.SendAsync(MakeRequest("GET", "/no-content"));
    EXPECT_EQ(empty.StatusCode(), 204);
    EXPECT_EQ(co_await empty.ReadBodyToEndAsync(), "");
    HttpClientResponse hello = co_await client.SendAsync(MakeRequest("GET", "/hello"));
    EXPECT_EQ(co_await hello.ReadBodyToEndAsync(), "hello");
    co_return true;
  };
  RunIo(io, exchange());
  EXPECT_EQ(upstream.Application().ConnectionsSeen(), 1u);
}

}  // namespace
}  // namespace tallwick::platform::http::client

namespace tallwick::platform::http::client {
namespace {

// Named clients get their own configuration and share the factory's handler, so they share
// pooled connections; a handler step added later reaches the clients created after it.
TEST(HttpClientFactoryTest, NamedClientsShareOneHandlerAndItsConnections) {
  Upstream upstream;
  HttpClientFactory factory;
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.Port()) + "/";
  factory.AddClient("upstream", [&](HttpClient& client) {
    client.SetBaseAddress(net::Uri::TryCreateAbsolute(base));
    client.SetTimeout(std::chrono::seconds(7));
  });
  HttpClient first = factory.CreateClient("upstream");
  HttpClient second = factory.CreateClient("upstream");
  const HttpClient unnamed = factory.CreateClient("other");
  EXPECT_EQ(first.Timeout(), std::chrono::seconds(7));
  EXPECT_EQ(unnamed.Timeout(), std::chrono::seconds(100));
  EXPECT_FALSE(unnamed.BaseAddress().has_value());
  EXPECT_EQ(&first.Handler(), &second.Handler());

  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientResponse a = co_await first.SendAsync(MakeRequest("GET", "hello"));
    std::string text = co_await a.ReadBodyToEndAsync();
    HttpClientResponse b = co_await second.SendAsync(MakeRequest("GET", "hello"));
    text += co_await b.ReadBodyToEndAsync();
    co_return text;
  };
  EXPECT_EQ(RunIo(io, exchange()), "hellohello");
  EXPECT_EQ(upstream.Application().ConnectionsSeen(), 1u);

  factory.ConfigureHandler(
      [](HttpClientHandlerSettings& settings) { settings.accept_any_server_certificate = true; });
  const HttpClient later = factory.CreateClient("upstream");
  EXPECT_TRUE(later.Handler().Settings().accept_any_server_certificate);
  EXPECT_FALSE(first.Handler().Settings().accept_any_server_certificate);
}

}  // namespace
}  // namespace tallwick::platform::http::client
