/*
 * Checks the helpers that turn controller settings into telemetry targets. BuildSignalUri appends
 * worker/otlp/v1/<signal> beneath whatever path the base URL already has. BuildServiceName adds a
 * region suffix only when the region has non-whitespace text. LogEndpointFor parses a string base
 * and yields nothing when that string is empty or not absolute.
 */
#include "worker/observability/telemetry_endpoints.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallwick::worker::observability {
namespace {

using platform::net::Uri;

TEST(TelemetryEndpointsTest, SignalUrlsKeepTheBaseUrlsWholePath) {
  struct Case {
    std::string base;
    std::string signal;
    std::string expected;
  };
  // With or without a trailing slash the base path appears once: "/api" and "/api/" both give
  // "/api/worker/otlp/v1/traces", and a bare host gains the path directly.
  const std::vector<Case> cases = {
      {"https://ctl.example", "traces", "https://ctl.example/worker/otlp/v1/traces"},
      {"https://ctl.example:7001/", "metrics", "https://ctl.example:7001/worker/otlp/v1/metrics"},
      {"https://ctl.example/api", "traces", "https://ctl.example/api/worker/otlp/v1/traces"},
      {"https://ctl.example/api/", "traces", "https://ctl.example/api/worker/otlp/v1/traces"},
      {"http://10.0.0.1:8080/a/b", "metrics", "http://10.0.0.1:8080/a/b/worker/otlp/v1/metrics"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildSignalUri(*Uri::TryCreateAbsolute(c.base), c.signal).ToString(), c.expected)
        << c.base;
  }
}

TEST(TelemetryEndpointsTest, ServiceNameCarriesTheRegionUnchanged) {
  EXPECT_EQ(BuildServiceName(std::nullopt), "tallwick-worker");
  EXPECT_EQ(BuildServiceName(""), "tallwick-worker");
  EXPECT_EQ(BuildServiceName(" \t "), "tallwick-worker");
  EXPECT_EQ(BuildServiceName("eu-1"), "tallwick-worker-eu-1");
  // Only whitespace counts as no region; a region with text is appended as given, keeping its
  // spaces and case.
  EXPECT_EQ(BuildServiceName(" EU "), "tallwick-worker- EU ");
}

TEST(TelemetryEndpointsTest, LogEndpointOfABundleUrl) {
  EXPECT_EQ(LogEndpointFor("https://ctl.example/base")->ToString(),
            "https://ctl.example/base/worker/otlp/v1/logs");
  EXPECT_FALSE(LogEndpointFor(""));
  EXPECT_FALSE(LogEndpointFor("/relative/path"));
}

}  // namespace
}  // namespace tallwick::worker::observability
