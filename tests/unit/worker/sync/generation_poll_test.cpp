// The generation poll, tick by tick: the test sets the controller's answer before each tick (the
// poll's waits are handed to the test instead of slept) and reads what the poll did.
#include <gtest/gtest.h>

#include "fixtures/coroutine_runner.h"
#include "platform/core/errors.h"
#include "unit/worker/sync/sync_fixture.h"

namespace tallwick::worker::sync::testing {
namespace {

using platform::async::CancellationSource;
using tallwick::testing::Fault;
using tallwick::testing::FaultKind;

// The poll's single warning for any failed tick, whether the generations request failed or the
// reconcile it started did.
constexpr const char* kPollFailed = "Warning: Generation poll failed; will retry on next tick.";

// One poll tick: what the controller answers, and what the service must log, fetch and leave
// applied before the next wait.
struct Tick {
  const char* name;
  std::optional<std::string> generations;  // none: the fault below
  std::optional<Fault> fault;
  std::string bootstrap;
  std::vector<std::string> lines;  // the service's lines during this tick
  std::size_t fetches;             // bootstrap fetches during this tick
  // Config generation that must be applied when the tick ends.
  std::int64_t applied_after;
};

class GenerationPollTest : public SyncTest {
 protected:
  // Applies 5/2 first, then runs the poll over `ticks`, one tick per wait.
  void RunTicks(const std::vector<Tick>& ticks) {
    auto client = Client();
    // Applies the default 5/2 bootstrap, so every tick compares against applied generations 5/2.
    worker_->Run(service_->ReconcileAsync(client, "initial-bootstrap", {}));
    CancellationSource poll_signal;
    // Baselines are taken after the initial reconcile, so its line and fetch are not charged to
    // the first tick.
    std::size_t lines_before = Lines().size();
    std::size_t fetches_before = endpoints_.BootstrapFetches();
    // Checks tick index-1 once its work is done, then moves the baselines so the next check sees
    // only its own tick.
    const auto check_previous = [&](int index) {
      if (index == 0) return;
      const Tick& t = ticks[index - 1];
      const std::vector<std::string> all = Lines();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                         all.end()),
                t.lines)
          << t.name;
      EXPECT_EQ(endpoints_.BootstrapFetches() - fetches_before, t.fetches) << t.name;
      EXPECT_EQ(AppliedConfigGeneration(), t.applied_after) << t.name;
      lines_before = all.size();
      fetches_before = endpoints_.BootstrapFetches();
    };
    // Wait 0 comes before the first tick, and wait i checks tick i-1 and sets up tick i; the wait
    // after the last tick cancels the poll instead. With three ticks, waits 0 to 2 set up ticks 0
    // to 2, and wait 3 checks tick 2 and cancels.
    on_delay_ = [&](TimeSpan delay, int index) {
      // Each wait must fall in (29 s, 30 s] for the 30 s interval.
      EXPECT_LE(delay, TimeSpan::FromSeconds(30));
      EXPECT_GT(delay, TimeSpan::FromSeconds(29)) << "ticks come one interval apart";
      check_previous(index);
      // Clearing first makes a fault last exactly one tick; a tick without a generations document
      // keeps the previous one.
      controller_.ClearFault("/worker/generations");
      if (index == static_cast<int>(ticks.size())) {
        poll_signal.Cancel();
        return;
      }
      const Tick& t = ticks[index];
      if (t.generations) endpoints_.SetGenerations(*t.generations);
      if (t.fault) controller_.SetFault("/worker/generations", *t.fault);
      endpoints_.SetBootstrap(t.bootstrap);
    };
    // The cancellation at the last wait must end the poll with OperationCanceledError; a normal
    // return fails the test.
    EXPECT_THROW(worker_->Run(service_->PollForGenerationGapsAsync(
                     client, TimeSpan::FromSeconds(30), poll_signal.Token())),
                 platform::OperationCanceledError);
    // One wait per tick, plus the closing one.
    EXPECT_EQ(delays_.size(), ticks.size() + 1);
    ExpectWarningsCarryTheirFailure();
  }
};

TEST_F(GenerationPollTest, ReconcilesOnAGapAndPassesOverEverythingElse) {
  const std::string rejected =
      "Warning: Rejected bootstrap from generation-poll at 7/2; retaining "
      "prior state. Errors: " +
      UnknownClusterError(1);
  // A literal null answer, a level or behind answer, and a telemetry-only change log and fetch
  // nothing, while a gap fetches once. The null bootstrap fails its reconcile, so 5/2 stays
  // applied and the next gap is still reported from 5/2.
  RunTicks({
      {"null answer", "null", std::nullopt, BootstrapJson(9, 9), {}, 0, 5},
      {"level", GenerationsJson(5, 2), std::nullopt, BootstrapJson(9, 9), {}, 0, 5},
      {"telemetry only", GenerationsJson(5, 2, 77), std::nullopt, BootstrapJson(9, 9), {}, 0, 5},
      {"behind", GenerationsJson(4, 1), std::nullopt, BootstrapJson(9, 9), {}, 0, 5},
      {"error status",
       std::nullopt,
       Fault{FaultKind::Status, 500},
       BootstrapJson(9, 9),
       {kPollFailed},
       0,
       5},
      {"bootstrap answer null",
       GenerationsJson(6, 2),
       std::nullopt,
       "null",
       {"Information: Generation gap detected (applied 5/2, controller 6/2); reconciling.",
        kPollFailed},
       1,
       5},
      {"config ahead",
       GenerationsJson(6, 2),
       std::nullopt,
       BootstrapJson(6, 2),
       {"Information: Generation gap detected (applied 5/2, controller 6/2); reconciling.",
        "Information: Applied bootstrap from generation-poll at 6/2 with 1 site(s)."},
       1,
       6},
      {"certificate ahead",
       GenerationsJson(6, 3),
       std::nullopt,
       BootstrapJson(6, 3),
       {"Information: Generation gap detected (applied 6/2, controller 6/3); reconciling.",
        "Information: Applied bootstrap from generation-poll at 6/3 with 1 site(s)."},
       1,
       6},
      // A rejected bootstrap leaves the gap open: every tick fetches and reports again.
      {"rejected",
       GenerationsJson(7, 2),
       std::nullopt,
       BootstrapJson(7, 2, 1),
       {"Information: Generation gap detected (applied 6/3, controller 7/2); reconciling.",
        rejected},
       1,
       6},
      {"rejected again",
       GenerationsJson(7, 2),
       std::nullopt,
       BootstrapJson(7, 2, 1),
       {"Information: Generation gap detected (applied 6/3, controller 7/2); reconciling.",
        rejected},
       1,
       6},
  });
  // One report per reconcile that ran (the null bootstrap's failed): 6/2, 6/3, two rejections.
  const std::vector<std::string> reports = endpoints_.StatusReports();
  // The initial reconcile posted no report, and the null bootstrap threw before reporting.
  ASSERT_EQ(reports.size(), 4u);
  // The last rejection reports status 8 with the retained 6/3, not the rejected 7/2.
  EXPECT_NE(reports[3].find(R"("Status":8,"AppliedConfigGeneration":6,)"
                            R"("AppliedCertificateGeneration":3,)"),
            std::string::npos)
      << reports[3];
}

TEST_F(GenerationPollTest, RequestTimeOutIsOneWarningAndTheNextTickPollsAgain) {
  // A 300 ms client timeout turns the hanging generations request into a failed tick rather than a
  // blocked poll.
  worker_->clients.AddClient(host::kControllerClient, [](platform::http::client::HttpClient& c) {
    c.SetTimeout(std::chrono::milliseconds(300));
  });
  // The hung tick logs only the poll warning; the next tick polls again and closes the gap.
  RunTicks({
      {"hangs", std::nullopt, Fault{FaultKind::Hang}, BootstrapJson(5, 2), {kPollFailed}, 0, 5},
      {"answers",
       GenerationsJson(6, 2),
       std::nullopt,
       BootstrapJson(6, 2),
       {"Information: Generation gap detected (applied 5/2, controller 6/2); reconciling.",
        "Information: Applied bootstrap from generation-poll at 6/2 with 1 site(s)."},
       1,
       6},
  });
}

TEST_F(GenerationPollTest, ZeroOrNegativeIntervalMeansNoPoll) {
  auto client = Client();
  // Each run must return without waiting or sending a request; a default token is enough because
  // nothing waits.
  for (const TimeSpan interval : {TimeSpan::Zero(), -TimeSpan::FromSeconds(30)}) {
    worker_->Run(service_->PollForGenerationGapsAsync(client, interval, {}));
  }
  EXPECT_TRUE(delays_.empty());
  EXPECT_TRUE(controller_.RequestsTo("/worker/generations").empty());
}

}  // namespace
}  // namespace tallwick::worker::sync::testing
