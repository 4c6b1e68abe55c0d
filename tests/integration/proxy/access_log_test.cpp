// The access log of proxied requests with real clients: the entry member by member over HTTP/1.1,
// HTTPS (TLS 1.2 and 1.3) and HTTP/2, the route's identifiers, the request identifier as the last
// correlation id, and a known host without a matching route (404, still logged).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "platform/telemetry/in_memory_metric_collector.h"
#include "proxy_harness.h"
#include "test_upstream.h"

namespace tallwick::testing {
namespace {

using worker::observability::AccessLogEntryPtr;

// Takes entries from the channel until `count` arrived (the access log writes after the response
// went out, so the client may be done first) or 10 s passed.
std::vector<AccessLogEntryPtr> TakeEntries(ProxyHarness& worker, std::size_t count) {
  // At most 2000 rounds of 5 ms, about 10 s. Each round drains everything the channel holds.
  std::vector<AccessLogEntryPtr> entries;
  AccessLogEntryPtr entry;
  for (int i = 0; i < 2000 && entries.size() < count; ++i) {
    while (worker.AccessLog().TryRead(entry))
      entries.push_back(entry);
    // Sleeps only while entries are still missing, so it returns as soon as the count is reached.
    if (entries.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return entries;
}

// Entries by path.
std::map<std::string, AccessLogEntryPtr> ByPath(const std::vector<AccessLogEntryPtr>& entries) {
  // A later entry with the same path overwrites an earlier one; the tests use distinct paths.
  std::map<std::string, AccessLogEntryPtr> by_path;
  for (const auto& entry : entries)
    by_path[*entry->Request->Path] = entry;
  return by_path;
}

TEST(ProxyAccessLog, EntriesOverHttp11HttpsAndHttp2) {
  TestUpstream upstream("a");
  ProxyHarness worker;
  // Created before the requests, so the counter sees all three.
  platform::telemetry::InMemoryMetricCollector metrics({.meter_names = {"Tallwick.Worker"}});
  // One site with one route, one cluster and one upstream, with HTTP/2 enabled.
  auto bootstrap = worker.Bootstrap({{.hosts = {"app.test"},
                                      .destinations = {upstream.Address()},
                                      .features = models::SiteFeatures::EnableHttp2}});
  // A fresh worker id, so each entry's worker can be checked against it.
  bootstrap.WorkerId = platform::Guid::NewGuid();
  worker.Apply(bootstrap);
  const models::SiteModel& site = *bootstrap.Sites->at(0);
  const std::string http_port = std::to_string(worker.HttpPort());
  const std::string https_port = std::to_string(worker.HttpsPort());

  // -d sends a POST with the 5-byte body "hello"; -e sets the referer and -A the user agent. The
  // token value in the query is expected to be redacted.
  const auto plain = worker.Curl("app.test", "http", "/plain?x=1&token=s3cret",
                                 {"-d", "hello", "-e", "https://from.test/", "-A", "agent/1"});
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  // HTTP/1.1 over TLS capped at 1.2, with a correlation header supplied by the client.
  const auto tls12 = worker.Curl("app.test", "https", "/tls12",
                                 {"--http1.1", "--tls-max", "1.2", "-H", "X-Correlation-Id: abc"});
  ASSERT_EQ(tls12.exit_code, 0) << tls12.output;
  // Without a cap, this connection is expected to negotiate TLS 1.3.
  const auto h2 = worker.Curl("app.test", "https", "/h2", {"--http2"});
  ASSERT_EQ(h2.exit_code, 0) << h2.output;

  const auto entries = ByPath(TakeEntries(worker, 3));
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& [path, entry] : entries) {
    // Timestamps are recorded with a zero offset.
    EXPECT_EQ(entry->Timestamp.OffsetMinutes(), 0) << path;
    EXPECT_EQ(entry->Worker->WorkerId, bootstrap.WorkerId) << path;
    EXPECT_EQ(entry->Worker->Region, "test-region") << path;
    EXPECT_EQ(entry->Worker->Pool, "test-pool") << path;
    EXPECT_EQ(entry->Response->Status, 200) << path;
    EXPECT_GT(entry->Response->DurationMs, 0.0) << path;
    // ends_with lets either the plain address or an IPv4-mapped IPv6 form pass.
    EXPECT_TRUE(entry->Request->ClientIp->ends_with("127.0.0.1")) << *entry->Request->ClientIp;
    EXPECT_EQ(entry->Proxy->SiteId, site.SiteId) << path;
    EXPECT_EQ(entry->Proxy->RouteId, site.Routes->at(0)->RouteId) << path;
    EXPECT_EQ(entry->Proxy->ClusterId, site.Clusters->at(0)->ClusterId) << path;
    EXPECT_EQ(entry->Proxy->DestinationId, site.Clusters->at(0)->Destinations->at(0)->DestinationId)
        << path;
    // No WAF is configured, so the member is absent.
    EXPECT_FALSE(entry->Waf.has_value()) << path;
  }

  const models::AccessLogEntry& p = *entries.at("/plain");
  EXPECT_EQ(p.Request->Host, "app.test:" + http_port);
  EXPECT_EQ(p.Request->Method, "POST");
  // Only the token's value is replaced; the leading '?' and the other parameters stay.
  EXPECT_EQ(p.Request->Query, "?x=1&token=REDACTED");
  EXPECT_EQ(p.Request->Protocol, "HTTP/1.1");
  EXPECT_EQ(p.Request->UserAgent, "agent/1");
  // 5 bytes, the length of "hello".
  EXPECT_EQ(p.Request->Bytes, 5);
  EXPECT_EQ(p.Request->Referer, "https://from.test/");
  EXPECT_TRUE(p.Response->Bytes.has_value());
  EXPECT_FALSE(p.Tls.has_value());
  // The server's own identifier: the connection's id and the first request on it.
  EXPECT_TRUE(p.CorrelationId->ends_with(":1")) << *p.CorrelationId;

  const models::AccessLogEntry& t = *entries.at("/tls12");
  EXPECT_EQ(t.Request->Host, "app.test:" + https_port);
  EXPECT_EQ(t.Request->Method, "GET");
  // A request with no query gets an absent member, not an empty string.
  EXPECT_EQ(t.Request->Query, std::nullopt);
  EXPECT_EQ(t.Request->Protocol, "HTTP/1.1");
  EXPECT_TRUE(t.Request->UserAgent->starts_with("curl/")) << *t.Request->UserAgent;
  EXPECT_EQ(t.Request->Bytes, std::nullopt);
  EXPECT_EQ(t.Request->Referer, std::nullopt);
  ASSERT_TRUE(t.Tls.has_value());
  EXPECT_EQ(t.Tls->Sni, "app.test");
  EXPECT_EQ(t.Tls->Protocol, "Tls12");
  // A correlation id supplied by the client takes precedence over the server's own.
  EXPECT_EQ(t.CorrelationId, "abc");

  const models::AccessLogEntry& h = *entries.at("/h2");
  EXPECT_EQ(h.Request->Host, "app.test:" + https_port);
  EXPECT_EQ(h.Request->Protocol, "HTTP/2");
  ASSERT_TRUE(h.Tls.has_value());
  EXPECT_EQ(h.Tls->Sni, "app.test");
  EXPECT_EQ(h.Tls->Protocol, "Tls13");
  // HTTP/2: the stream id (curl's first stream is 1).
  EXPECT_TRUE(h.CorrelationId->ends_with(":1")) << *h.CorrelationId;
  // Different connections give different identifiers.
  EXPECT_NE(h.CorrelationId, p.CorrelationId);

  // The counter is labelled with the site id in its N string form and the status class. All three
  // requests were 2xx.
  const auto counted = metrics.Find(
      "tallwick.worker.requests_total",
      {{"site_id", site.SiteId.ToStringN()}, {"status_class", std::string_view("2xx")}});
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(std::get<std::int64_t>(counted->value), 3);
}

// curl sends both URLs over one reused connection, so the sequence numbers 1 and 2 share one
// connection prefix.
TEST(ProxyAccessLog, RequestsOnOneConnectionHaveTheirOwnIdentifiers) {
  TestUpstream upstream("a");
  ProxyHarness worker;
  worker.Apply({{.hosts = {"app.test"}, .destinations = {upstream.Address()}}});
  const std::string base = "http://app.test:" + std::to_string(worker.HttpPort());
  const auto run =
      worker.Curl("app.test", "http", "/two", {base + "/one"});  // curl: /one, then /two
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto entries = ByPath(TakeEntries(worker, 2));
  ASSERT_EQ(entries.size(), 2u);
  const std::string& one = *entries.at("/one")->CorrelationId;
  const std::string& two = *entries.at("/two")->CorrelationId;
  ASSERT_TRUE(one.ends_with(":1")) << one;
  ASSERT_TRUE(two.ends_with(":2")) << two;
  // Dropping the final digit removes the sequence number, leaving equal connection prefixes.
  EXPECT_EQ(one.substr(0, one.size() - 1), two.substr(0, two.size() - 1));
}

// The host is known but its only route matches /api/..., so the request gets 404 with an empty
// body. Neither a site id nor a route id is recorded.
TEST(ProxyAccessLog, AKnownHostWithoutAMatchingRouteGets404AndIsLogged) {
  TestUpstream upstream("a");
  ProxyHarness worker;
  auto sink = std::make_shared<MemoryLogSink>();
  worker.Logs().AddSink(sink);
  auto bootstrap =
      worker.Bootstrap({{.hosts = {"app.test"}, .destinations = {upstream.Address()}}});
  // Changing the bootstrap before Apply narrows the route so that /elsewhere matches nothing.
  bootstrap.Sites->at(0)->Routes->at(0)->MatchPath = "/api/{**rest}";
  worker.Apply(bootstrap);

  const auto run = worker.Curl("app.test", "http", "/elsewhere", {"-w", "%{http_code}"});
  EXPECT_EQ(run.output, "404");
  const auto entries = TakeEntries(worker, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->Response->Status, 404);
  EXPECT_EQ(entries[0]->Response->Bytes, 0);
  EXPECT_EQ(entries[0]->Proxy->SiteId, std::nullopt);
  EXPECT_EQ(entries[0]->Proxy->RouteId, std::nullopt);
  bool summary = false;
  // The summary line goes through the log sink, separately from the access-log channel.
  for (const auto& record : sink->Records()) {
    summary |=
        std::string(record->Message()).starts_with("tallwick.access GET /elsewhere -> 404 in ");
  }
  EXPECT_TRUE(summary);
}

}  // namespace
}  // namespace tallwick::testing
