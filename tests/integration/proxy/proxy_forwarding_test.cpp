// Real clients (curl) through the in-process worker to real upstreams: what reaches the upstream,
// streamed bodies both ways, the error answers and a client that goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "proxy_harness.h"
#include "raw_client.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

using namespace std::chrono_literals;

// Same substring helper as the nginx tests.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ProxyForwarding, PassesTheRequestWithForwardedFieldsAndTheClientsHost) {
  TestUpstream upstream("a");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"app.test"}, .destinations = {upstream.Address()}}});
  const std::string port = std::to_string(worker.HttpPort());

  // `Connection` names X-Secret, which makes it and Keep-Alive hop-by-hop and keeps them from the
  // upstream, while X-Custom must pass. With -i the response headers land in the output, where the
  // test upstream reports what it received as x-seen-* fields.
  const auto run =
      worker.Curl("app.test", "http", "/hello/w%20x?q=1&r=%2F",
                  {"-i", "-H", "X-Forwarded-For: 203.0.113.7", "-H", "X-Forwarded-Proto: https",
                   "-H", "Keep-Alive: timeout=5", "-H", "Connection: keep-alive, X-Secret", "-H",
                   "X-Secret: drop-me", "-H", "X-Custom: kept"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "HTTP/1.1 200")) << run.output;
  // The percent-encoded target reaches the upstream unchanged, and the Host keeps the worker's
  // port.
  EXPECT_TRUE(Contains(run.output,
                       "upstream=a method=GET target=/hello/w%20x?q=1&r=%2F host=app.test:" + port))
      << run.output;
  EXPECT_TRUE(Contains(run.output, "x-seen-x-forwarded-for: 203.0.113.7, 127.0.0.1")) << run.output;
  EXPECT_TRUE(Contains(run.output, "x-seen-x-forwarded-proto: http\r")) << run.output;
  EXPECT_TRUE(Contains(run.output, "x-seen-x-forwarded-host: app.test:" + port)) << run.output;
  EXPECT_TRUE(Contains(run.output, "x-seen-x-custom: kept")) << run.output;
  EXPECT_FALSE(Contains(run.output, "x-seen-x-secret")) << run.output;
  EXPECT_FALSE(Contains(run.output, "x-seen-keep-alive")) << run.output;

  // "OPTIONS *" goes upstream in asterisk form.
  const auto options =
      worker.Curl("app.test", "http", "/", {"-X", "OPTIONS", "--request-target", "*"});
  // The trailing space makes the target exactly "*".
  EXPECT_TRUE(Contains(options.output, "upstream=a method=OPTIONS target=* ")) << options.output;
}

// The client's trailers reach the destination without the fields the proxy owns or that only
// concern the client's connection.
TEST(ProxyForwarding, FiltersTheClientsTrailers) {
  TestUpstream upstream("a");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"app.test"}, .destinations = {upstream.Address()}}});
  // The trailers carry proxy-owned X-Forwarded-* fields, `Connection`, and X-Hop, which the
  // request's Connection header names. The expected body is only the line "X-Checksum: abc", so
  // every other trailer must have been dropped.
  const std::string answer =
      RawExchange(worker.HttpPort(),
                  "POST /trailers HTTP/1.1\r\nHost: app.test\r\nConnection: X-Hop\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"
                  "4\r\nbody\r\n0\r\nX-Checksum: abc\r\nX-Forwarded-For: 203.0.113.9\r\n"
                  "X-Forwarded-Proto: https\r\nConnection: close\r\nX-Hop: 1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nX-Checksum: abc\n")) << answer;
}

TEST(ProxyForwarding, StreamsLargeBodiesBothWaysOverHttp1AndHttp2) {
  TestUpstream upstream("a");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"app.test"},
                 .destinations = {upstream.Address()},
                 .features = models::SiteFeatures::EnableHttp2}});
  TempDir dir;
  // 6 MiB plus 17 bytes, that is 6291473 bytes, so the length is not a round buffer multiple.
  const std::string body(6 * 1024 * 1024 + 17, 'b');
  const auto file = dir.Write("body.bin", body).string();
  struct Case {
    std::string scheme;
    std::string version_flag;
    std::vector<std::string> extra;
  };
  // Plain HTTP/1.1, TLS HTTP/1.1, TLS HTTP/2 (served because the site enables HTTP/2), and a
  // chunked request body over plain HTTP/1.1.
  for (const Case& c :
       std::vector<Case>{{"http", "--http1.1", {}},
                         {"https", "--http1.1", {}},
                         {"https", "--http2", {}},
                         {"http", "--http1.1", {"-H", "Transfer-Encoding: chunked"}}}) {
    std::vector<std::string> args = {c.version_flag,
                                     "--data-binary",
                                     "@" + file,
                                     "-o",
                                     (dir.Path() / "out.bin").string(),
                                     "-w",
                                     "%{http_code} %{size_download} %{http_version}"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto run = worker.Curl("app.test", c.scheme, "/echo", args);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // /echo returns the body, so -w must print the status and the full size, e.g. "200 6291473".
    EXPECT_TRUE(Contains(run.output, "200 " + std::to_string(body.size())))
        << c.scheme << " " << c.version_flag << ": " << run.output;
  }
  // A large download.
  const auto run =
      worker.Curl("app.test", "https", "/big/20000000",
                  {"--http2", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"});
  EXPECT_EQ(run.output, "200 20000000");
}

TEST(ProxyForwarding, AnswersFailuresOfTheDestination) {
  TestUpstream slow("slow");
  // A port that nothing listens on: bind one, then let it go.
  std::string refused;
  {
    // The upstream binds a port and frees it at the end of this scope, leaving an address that
    // refuses connections.
    TestUpstream gone("gone");
    refused = gone.Address();
  }
  ProxyHarness worker;
  // slow.test gets a 1-second activity timeout. tls-mismatch.test speaks HTTPS to the plain-HTTP
  // slow upstream, so its handshake fails.
  worker.Apply(
      {{.hosts = {"refused.test"}, .destinations = {refused}},
       {.hosts = {"slow.test"}, .destinations = {slow.Address()}, .activity_timeout_seconds = 1},
       {.hosts = {"unresolvable.test"}, .destinations = {"http://no-such-host.invalid:81"}},
       {.hosts = {"tls-mismatch.test"},
        .destinations = {"https://127.0.0.1:" + std::to_string(slow.Port())}}});
  struct Case {
    std::string host;
    std::string path;
    std::string expected;
  };
  // Refused, unresolvable and failed-TLS destinations give 502, and /slow outlasting the timeout
  // gives 504. /status/418 shows that slow.test passes the upstream's own status through when it
  // answers in time.
  for (const Case& c : std::vector<Case>{{"refused.test", "/", "502"},
                                         {"slow.test", "/slow", "504"},
                                         {"unresolvable.test", "/", "502"},
                                         {"tls-mismatch.test", "/", "502"},
                                         {"slow.test", "/status/418", "418"}}) {
    const auto run = worker.Curl(c.host, "http", c.path, {"-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(run.output, c.expected) << c.host << c.path;
  }
}

TEST(ProxyForwarding, AClientThatGoesAwayCancelsTheUpstreamRequest) {
  TestUpstream upstream("a");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"app.test"}, .destinations = {upstream.Address()}}});
  // curl gives up after 1 second and drops the connection while /stall has not answered.
  const auto run =
      worker.Curl("app.test", "http", "/stall", {"--max-time", "1", "-o", "/dev/null"});
  EXPECT_NE(run.exit_code, 0);
  // Polls up to 100 × 50 ms = 5 s, because the cancellation reaches the upstream asynchronously.
  for (int i = 0; i < 100 && !upstream.App().Aborted(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(upstream.App().Aborted());
}

}  // namespace
}  // namespace tallwick::testing
