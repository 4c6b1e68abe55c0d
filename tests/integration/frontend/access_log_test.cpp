// The access log in the worker's front end, with real clients: what the host guard answers itself
// is never logged, counted or shipped; an endpoint's exception is logged once, as a Warning, and
// the server still answers; an HTTPS request without SNI is logged with an empty SNI name.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/memory_log_sink.h"
#include "front_end_harness.h"
#include "platform/logging/log_record.h"
#include "platform/telemetry/in_memory_metric_collector.h"

namespace tallwick::testing {
namespace {

using models::SiteFeatures;
using platform::logging::LogLevel;
using platform::logging::LogRecord;

constexpr std::string_view kCategory = "Tallwick.Worker.Services.AccessLogMiddleware";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AccessLogTest : public ::testing::Test {
 protected:
  AccessLogTest() { fe_.Logs().AddSink(sink_); }

  std::vector<std::shared_ptr<const LogRecord>> AccessLines() const {
    std::vector<std::shared_ptr<const LogRecord>> lines;
    for (auto& record : sink_->Records()) {
      if (record->Category() == kCategory) lines.push_back(record);
    }
    return lines;
  }

  // The access log writes after the response went out, so a client may be done before it is:
  // waits (up to 10 s) until `count` lines were written.
  void WaitForLines(std::size_t count) const {
    for (int i = 0; i < 2000 && AccessLines().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<worker::observability::AccessLogEntryPtr> Entries() {
    std::vector<worker::observability::AccessLogEntryPtr> entries;
    worker::observability::AccessLogEntryPtr entry;
    while (fe_.AccessLog().TryRead(entry))
      entries.push_back(entry);
    return entries;
  }

  // Requests counted, over every series.
  std::int64_t Counted() const {
    std::int64_t total = 0;
    for (const auto& metric : metrics_.Collect()) {
      if (metric.name != "tallwick.worker.requests_total") continue;
      for (const auto& point : metric.points)
        total += std::get<std::int64_t>(point.value);
    }
    return total;
  }

  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  platform::telemetry::InMemoryMetricCollector metrics_{{.meter_names = {"Tallwick.Worker"}}};
  FrontEndHarness fe_;
};

TEST_F(AccessLogTest, TheHostGuardsAnswersLeaveNoTrace) {
  fe_.Apply({{.hosts = {"shop.example"}},
             {.hosts = {"secure.example"}, .features = SiteFeatures::RequireHttps}});
  // SNI and Host differ: 421.
  EXPECT_TRUE(
      Contains(fe_.Curl("shop.example", "/", {"-H", "Host: other.example"}).output, "\n421 1.1"));
  // No SNI: 421.
  EXPECT_TRUE(Contains(fe_.Curl("127.0.0.1", "/", {"-k"}).output, "\n421 1.1"));
  // No site owns the host: dropped.
  EXPECT_NE(fe_.Curl("nosite.example", "/", {}, false).exit_code, 0);
  // HTTPS required: 301.
  EXPECT_TRUE(Contains(fe_.Curl("secure.example", "/", {}, false).output, "\n301 1.1"));
  // WebSockets not allowed: 426.
  EXPECT_TRUE(Contains(
      fe_.Curl("shop.example", "/ws",
               {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="})
          .output,
      "\n426 1.1"));
  EXPECT_TRUE(AccessLines().empty());
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Counted(), 0);

  // A request the guard lets through is logged.
  EXPECT_TRUE(Contains(fe_.Curl("shop.example", "/ok").output, "\n200 1.1"));
  WaitForLines(2);
  EXPECT_EQ(AccessLines().size(), 2u);
  EXPECT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Counted(), 1);
}

TEST_F(AccessLogTest, AnEndpointsExceptionIsLoggedOnceAndTheServerStillAnswers) {
  fe_.Apply({{.hosts = {"shop.example"}}});
  const auto run = fe_.Curl("shop.example", "/throw");
  EXPECT_TRUE(Contains(run.output, "\n500 1.1")) << run.output;

  WaitForLines(2);
  const auto lines = AccessLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]->Level(), LogLevel::Warning);
  ASSERT_FALSE(lines[0]->Exceptions().empty());
  EXPECT_EQ(lines[0]->Exceptions()[0].message, "the test endpoint failed");
  // The status standing when the endpoint failed, not the server's 500.
  EXPECT_TRUE(std::string(lines[0]->Message()).starts_with("tallwick.access GET /throw -> 201 in "))
      << lines[0]->Message();
  EXPECT_EQ(lines[1]->Level(), LogLevel::Information);
  EXPECT_TRUE(
      std::string(lines[1]->Message()).starts_with("tallwick.access.detail AccessLogEntry {"));
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->Response->Status, 201);
  EXPECT_EQ(Counted(), 1);
  // The server saw the same exception: it logged it itself.
  bool server_saw_it = false;
  for (const auto& record : sink_->Records()) {
    if (record->Category() == kCategory) continue;
    for (const auto& exception : record->Exceptions())
      server_saw_it |= exception.message == "the test endpoint failed";
  }
  EXPECT_TRUE(server_saw_it);
}

TEST_F(AccessLogTest, AnHttpsRequestWithoutSniIsLoggedWithAnEmptySniName) {
  fe_.Apply({{.hosts = {"shop.example"}}});
  // An ACME challenge passes the guard without SNI; the relay's controller knows no such token.
  const auto run = fe_.Command(
      "/usr/bin/curl",
      {"-sk", "-w", "\n%{http_code}",
       "https://127.0.0.1:" + std::to_string(fe_.HttpsPort()) + "/.well-known/acme-challenge/t"});
  EXPECT_TRUE(Contains(run.output, "\n404")) << run.output;
  WaitForLines(2);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0]->Tls.has_value());
  EXPECT_EQ(entries[0]->Tls->Sni, "");
  EXPECT_EQ(entries[0]->Tls->Protocol, "Tls13");
  EXPECT_EQ(entries[0]->Request->Host, "127.0.0.1:" + std::to_string(fe_.HttpsPort()));
  EXPECT_EQ(entries[0]->Request->Path, "/.well-known/acme-challenge/t");
}

}  // namespace
}  // namespace tallwick::testing
