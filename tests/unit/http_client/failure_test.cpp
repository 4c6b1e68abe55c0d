// How exchanges fail: refused connections, unresolvable names, time-outs, cancellation and
// malformed answers, each as the error type and kind a caller tells apart.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "platform/http/client/http_client.h"
#include "upstream_fixture.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawServer;
using testing::RunIo;
using testing::Upstream;

// Only the URI is set; every other field keeps HttpClientRequest's defaults, which tests below
// overwrite per case (method, body, headers, target).
HttpClientRequest Get(std::string uri) {
  HttpClientRequest request;
  request.uri = std::move(uri);
  return request;
}

HttpClient MakeClient(std::uint16_t port) {
  HttpClient client(HttpClientHandler::Create(HttpClientHandlerSettings{}));
  client.SetBaseAddress(net::Uri::TryCreateAbsolute("http://127.0.0.1:" + std::to_string(port)));
  return client;
}

// A port nobody listens on: bound, then released.
std::uint16_t FreePort() {
  asio::io_context io;
  // Port 0 asks the operating system for an unused port; the acceptor is destroyed on return, so
  // nothing listens there afterwards.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Sends a GET and reads the whole body; the kind of the HttpRequestError it raised, if any.
std::optional<HttpRequestErrorKind> FailureKind(HttpClient& client, const std::string& uri) {
  asio::io_context io;
  // The time-out stays set on the caller's client after this returns.
  client.SetTimeout(5s);  // a client that waits for ever fails the test instead of hanging it
  auto exchange = [&]() -> asio::awaitable<std::optional<HttpRequestErrorKind>> {
    try {
      HttpClientResponse response = co_await client.SendAsync(Get(uri));
      // Reading the body as well means failures found only after the head, such as a truncated
      // body or a bad chunk size, are reported too.
      co_await response.ReadBodyToEndAsync();
    } catch (const HttpRequestError& e) {
      // Only HttpRequestError is caught; any other exception type leaves the coroutine uncaught.
      co_return e.Kind();
    }
    // No error: the head and the whole body arrived.
    co_return std::nullopt;
  };
  return RunIo(io, exchange());
}

TEST(HttpClientFailures, ConnectionRefusedAndUnresolvableNamesHaveTheirKinds) {
  // No base address is set, so both requests below must carry absolute URIs.
  HttpClient client(HttpClientHandler::Create(HttpClientHandlerSettings{}));
  EXPECT_EQ(FailureKind(client, "http://127.0.0.1:" + std::to_string(FreePort()) + "/"),
            HttpRequestErrorKind::ConnectionRefused);
  // The ".invalid" top-level domain is reserved and never resolves, so this fails at name lookup,
  // not at connect.
  EXPECT_EQ(FailureKind(client, "http://no-such-host.invalid/"),
            HttpRequestErrorKind::NameResolutionFailed);
}

TEST(HttpClientFailures, MalformedOrTruncatedAnswersAreRequestErrors) {
  struct Case {
    const char* name;
    std::string answer;
    HttpRequestErrorKind kind;
  };
  // Two kinds split the cases: ConnectionReset when the connection ends before the promised bytes
  // (no answer at all, or a body or chunk shorter than declared), MalformedResponse when the bytes
  // break the syntax or framing rules. A head cut off mid-field still counts as malformed, while
  // "body cut off" (Content-Length 10, only "abc" sent) is a reset.
  const std::vector<Case> cases = {
      {"nothing", "", HttpRequestErrorKind::ConnectionReset},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", HttpRequestErrorKind::MalformedResponse},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", HttpRequestErrorKind::MalformedResponse},
      {"bad header", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
       HttpRequestErrorKind::MalformedResponse},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", HttpRequestErrorKind::MalformedResponse},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       HttpRequestErrorKind::MalformedResponse},
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       HttpRequestErrorKind::ConnectionReset},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       HttpRequestErrorKind::MalformedResponse},
      {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       HttpRequestErrorKind::ConnectionReset},
      {"switch without an upgrade request", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       HttpRequestErrorKind::MalformedResponse},
      // Transfer codings other than one chunked: the body cannot be passed on as sent.
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       HttpRequestErrorKind::MalformedResponse},
      {"gzip then chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       HttpRequestErrorKind::MalformedResponse},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       HttpRequestErrorKind::MalformedResponse},
      {"gzip and chunked fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       HttpRequestErrorKind::MalformedResponse},
      {"gzip with a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       HttpRequestErrorKind::MalformedResponse},
      {"chunked then a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       HttpRequestErrorKind::MalformedResponse},
      {"a length then chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       HttpRequestErrorKind::MalformedResponse},
  };
  for (const Case& c : cases) {
    // Labels any failure in this iteration with the case name.
    SCOPED_TRACE(c.name);
    // Each case gets its own server and client, so no pooled connection carries over from one case
    // to the next.
    RawServer server(c.answer);
    HttpClient client = MakeClient(server.Port());
    // "/" resolves against the base address MakeClient set.
    EXPECT_EQ(FailureKind(client, "/"), c.kind);
  }
}

// Interim answers are skipped and a body that ends with the connection is read to its end.
TEST(HttpClientFailures, InterimAnswersAreSkippedAndCloseDelimitedBodiesRead) {
  // One byte stream holds a 100 and a 103 interim answer before the final 200; the 200 has no
  // Content-Length or chunking, so its body runs until the server closes.
  RawServer server(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
  HttpClient client = MakeClient(server.Port());
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientResponse response = co_await client.SendAsync(Get("/"));
    // The status seen is the final answer's, not that of either interim one.
    EXPECT_EQ(response.StatusCode(), 200);
    co_return co_await response.ReadBodyToEndAsync();
  };
  EXPECT_EQ(RunIo(io, exchange()), "until the end");
}

// A pooled connection the server closes as the next request goes out: a request without a body
// runs again on a new connection; one with a body fails, as its body may have been consumed.
TEST(HttpClientFailures, ABodilessRequestRunsAgainWhenAReusedConnectionWasClosed) {
  struct Case {
    const char* method;
    bool with_body;
    std::optional<HttpRequestErrorKind> error;
    // How many connections the server must have accepted by the end.
    std::size_t connections;
  };
  // GET is sent again on a fresh connection (two accepted, no error); POST surfaces
  // ConnectionReset and no second connection is made.
  const std::vector<Case> cases = {{"GET", false, std::nullopt, 2},
                                   {"POST", true, HttpRequestErrorKind::ConnectionReset, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The answer carries Content-Length, so the first response ends cleanly and its connection can
    // be reused.
    RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true);
    HttpClient client = MakeClient(server.Port());
    client.SetTimeout(5s);
    asio::io_context io;
    auto exchange = [&]() -> asio::awaitable<std::optional<HttpRequestErrorKind>> {
      HttpClientResponse first = co_await client.SendAsync(Get("/"));
      // The first body is read to its end before the second request, so the second one is offered
      // the pooled connection.
      EXPECT_EQ(co_await first.ReadBodyToEndAsync(), "ok");
      HttpClientRequest second = Get("/");
      second.method = c.method;
      if (c.with_body) second.body = std::make_unique<StringBodySource>("data");
      try {
        HttpClientResponse response = co_await client.SendAsync(std::move(second));
        EXPECT_EQ(co_await response.ReadBodyToEndAsync(), "ok");
      } catch (const HttpRequestError& e) {
        co_return e.Kind();
      }
      co_return std::nullopt;
    };
    EXPECT_EQ(RunIo(io, exchange()), c.error);
    EXPECT_EQ(server.Accepted(), c.connections);
  }
}

// Methods and header fields that would change the request's framing are refused before anything
// is sent; the connection stays unused.
TEST(HttpClientFailures, RefusesHeaderInjection) {
  struct Case {
    const char* name;
    std::string method;
    HttpHeaders headers;
    // Empty keeps the URI from Get; otherwise a pre-parsed target replaces it, skipping URI
    // parsing so the client's own checks must catch it.
    std::string target_path = "";  // a pre-parsed target with this path when not empty
  };
  // Each case must raise ArgumentError from SendAsync; "*" is a valid request target only for
  // OPTIONS, so on GET it is refused.
  const std::vector<Case> cases = {
      {"CRLF in a value", "GET", {{"X-A", "1\r\nX-Injected: 2"}}},
      {"LF in a value", "GET", {{"X-A", "1\nX-Injected: 2"}}},
      {"colon in a name", "GET", {{"X-A: b", "1"}}},
      {"empty name", "GET", {{"", "1"}}},
      {"space in the method", "GET / HTTP/1.1\r\nX:", {}},
      {"space in a pre-parsed target", "GET", {}, "/ HTTP/1.1\r\nX-Injected: 2\r\nX:"},
      {"asterisk target on GET", "GET", {}, "*"},
  };
  // One upstream and client serve all cases, so the final check covers every case at once.
  Upstream upstream;
  HttpClient client = MakeClient(upstream.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto exchange = [&]() -> asio::awaitable<bool> {
      HttpClientRequest request = Get("/hello");
      request.method = c.method;
      request.headers = c.headers;
      if (!c.target_path.empty()) {
        UpstreamTarget target = UpstreamTarget::FromUri(
            *net::Uri::TryCreateAbsolute("http://127.0.0.1:" + std::to_string(upstream.Port())));
        // The raw path is stored as is, carrying CR, LF and spaces that a URI parser would not let
        // through.
        target.path_and_query = c.target_path;
        request.target = std::move(target);
      }
      try {
        co_await client.SendAsync(std::move(request));
      } catch (const ArgumentError&) {
        co_return true;
      }
      co_return false;
    };
    EXPECT_TRUE(RunIo(io, exchange()));
  }
  // Zero connections shows each refusal happened before any connect.
  EXPECT_EQ(upstream.Application().ConnectionsSeen(), 0u);
}

TEST(HttpClientFailures, TheRequestTimeOutCoversTheWaitForTheResponseHead) {
  Upstream upstream;
  HttpClient client = MakeClient(upstream.Port());
  // The test depends on the upstream's /slow-head answer taking longer than 200 ms to send its
  // head.
  client.SetTimeout(200ms);
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<bool> {
    try {
      co_await client.SendAsync(Get("/slow-head"));
    } catch (const HttpTimeoutError&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(RunIo(io, exchange()));
}

TEST(HttpClientFailures, TheActivityTimeOutEndsAStalledBodyAndClosesTheConnection) {
  Upstream upstream;
  HttpClient client = MakeClient(upstream.Port());
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::string> {
    HttpClientRequest request = Get("/stall-body");
    // This time-out is per request and bounds the gap between body parts, not the whole exchange;
    // no client-wide time-out is set here.
    request.activity_timeout = std::chrono::milliseconds(200);
    HttpClientResponse response = co_await client.SendAsync(std::move(request));
    std::string body;
    try {
      std::vector<char> buffer(1024);
      for (;;) {
        const std::size_t n = co_await response.ReadBodyAsync(buffer);
        // A read of zero bytes marks the end of the body.
        if (n == 0) break;
        body.append(buffer.data(), n);
      }
    } catch (const HttpTimeoutError&) {
      // Returns what arrived before the stall, so the test checks both the time-out and the data
      // kept.
      co_return body;
    }
    co_return "no time-out";
  };
  EXPECT_EQ(RunIo(io, exchange()), "start");
  // The upstream notices the dropped connection asynchronously, so this polls for up to 500 × 10
  // ms = 5 s before the final check.
  for (int i = 0; i < 500 && !upstream.Application().StallAborted(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(upstream.Application().StallAborted());
}

TEST(HttpClientFailures, CancellationEndsTheExchangeAndClosesItsConnection) {
  Upstream upstream;
  HttpClient client = MakeClient(upstream.Port());
  asio::io_context io;
  async::CancellationSource cancellation;
  asio::steady_timer timer(io, 100ms);
  // The error code is ignored, so Cancel runs whenever the handler runs; the 100 ms start once io
  // runs.
  timer.async_wait([&](const boost::system::error_code&) { cancellation.Cancel(); });
  auto exchange = [&]() -> asio::awaitable<bool> {
    HttpClientResponse response =
        co_await client.SendAsync(Get("/stall-body"), cancellation.Token());
    std::vector<char> buffer(1024);
    try {
      for (;;) {
        if (co_await response.ReadBodyAsync(buffer) == 0) break;
      }
    } catch (const HttpTimeoutError&) {
      co_return false;
    } catch (const OperationCanceledError&) {
      co_return true;
    }
    // A body that ended normally means cancellation never took effect.
    co_return false;
  };
  EXPECT_TRUE(RunIo(io, exchange()));
  for (int i = 0; i < 500 && !upstream.Application().StallAborted(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(upstream.Application().StallAborted());
}

}  // namespace
}  // namespace tallwick::platform::http::client
