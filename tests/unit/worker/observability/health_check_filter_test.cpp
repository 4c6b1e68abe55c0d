/*
 * Checks RecordsServerSpan against a table of paths: /health and anything below it, in any letter
 * case and with a trailing slash, get no span, while paths that only start with or contain health
 * keep theirs.
 */
#include "worker/observability/health_check_filter.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tallwick::worker::observability {
namespace {

TEST(HealthCheckFilter, LeavesOutHealthAndWhatLiesBelowItWhateverTheCase) {
  const struct {
    std::string_view path;
    bool recorded;
  } cases[] = {
      {"/health", false}, {"/Health/live", false}, {"/HEALTH/", false},   {"/health/a/b", false},
      {"/healthz", true}, {"/health-check", true}, {"/api/health", true}, {"/", true},
      {"/heal", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordsServerSpan({.path = c.path}), c.recorded) << c.path;
  }
}

}  // namespace
}  // namespace tallwick::worker::observability
