/*
 * Runs GenerationGap::ShouldReconcile over a table of applied generations, or none, against the
 * controller's observed ones. Nothing applied must always reconcile, even when the controller is
 * at zero or below. Either config or certificate being ahead must reconcile, whatever the other
 * does. Equal or behind generations, or a change to telemetry alone, must not. The comparisons are
 * signed and must hold at INT64_MAX and INT64_MIN.
 */
#include "worker/sync/generation_gap.h"

#include <gtest/gtest.h>

#include <optional>

namespace tallwick::worker::sync {
namespace {

struct GapCase {
  const char* name;
  std::optional<std::pair<std::int64_t, std::int64_t>> applied;  // config, certificate
  models::WorkerGenerationsModel observed;
  bool expected;
};

TEST(GenerationGapTest, ReconcilesOnlyWhenTheControllerIsAhead) {
  const GapCase cases[] = {
      {"nothing applied, controller at zero", std::nullopt, {0, 0, 0}, true},
      {"nothing applied, controller behind", std::nullopt, {-5, -5, 0}, true},
      {"equal", {{5, 2}}, {5, 2, 0}, false},
      {"config ahead", {{5, 2}}, {6, 2, 0}, true},
      {"certificate ahead", {{5, 2}}, {5, 3, 0}, true},
      {"config ahead, certificate behind", {{5, 2}}, {6, 1, 0}, true},
      {"config behind, certificate ahead", {{5, 2}}, {4, 3, 0}, true},
      {"both behind", {{5, 2}}, {4, 1, 0}, false},
      {"telemetry alone changed", {{5, 2}}, {5, 2, 99}, false},
      {"signed comparison", {{-1, -1}}, {0, -1, 0}, true},
      {"largest values equal", {{INT64_MAX, INT64_MAX}}, {INT64_MAX, INT64_MAX, 0}, false},
      {"smallest applied", {{INT64_MIN, 0}}, {INT64_MIN + 1, 0, 0}, true},
  };
  for (const GapCase& c : cases) {
    std::optional<models::WorkerBootstrapModel> applied;
    if (c.applied) {
      applied.emplace();
      applied->ConfigGeneration = c.applied->first;
      applied->CertificateGeneration = c.applied->second;
    }
    // An empty optional becomes nullptr, the nothing-applied input; otherwise the pointer into the
    // local optional stays valid through the call.
    EXPECT_EQ(GenerationGap::ShouldReconcile(applied ? &*applied : nullptr, c.observed), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace tallwick::worker::sync
