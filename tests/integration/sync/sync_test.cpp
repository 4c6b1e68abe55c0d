// The real worker staying in step with the controller: the first apply, rejections, hints, the
// generation poll, the controller going away and coming back, the hub's transport lost or closed,
// and the stop during any wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/sync/sync_harness.h"

namespace tallwick::sync_it {
namespace {

// The log line of the first apply of the harness's default bootstrap: config 5, certificate 2, one
// site.
const std::string kInitialApplied =
    Info("Applied bootstrap from initial-bootstrap at 5/2 with 1 site(s).");

// Builds the exact report body, field order included, since tests compare raw strings;
// last_error_json is inserted verbatim, so callers pass either null or an already quoted string.
std::string Report(int status, int config, int certificate, const std::string& last_error_json) {
  return R"({"WorkerId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","Status":)" +
         std::to_string(status) + R"(,"AppliedConfigGeneration":)" + std::to_string(config) +
         R"(,"AppliedCertificateGeneration":)" + std::to_string(certificate) + R"(,"LastError":)" +
         last_error_json + "}";
}

class SyncTest : public ::testing::Test {
 protected:
  // Starts the worker and waits for its first apply and hub connection.
  void StartApplied(std::map<std::string, std::string> env = {}) {
    world_.StartWorker(std::move(env));
    // Both waits assert, so a worker that never applies or never reaches the hub ends the test
    // with its output.
    ASSERT_TRUE(world_.WaitForLog(kInitialApplied)) << world_.Worker().Output();
    ASSERT_TRUE(world_.Hub().WaitForEstablished(1, 30s)) << world_.Worker().Output();
  }
  void TearDown() override {
    // Stop dereferences the worker, so it runs only when one was started; a clean shutdown must
    // exit with code 0.
    if (world_.Started()) {
      EXPECT_EQ(world_.Stop(), 0) << world_.Worker().Output();
    }
  }

  SyncWorld world_;
};

TEST_F(SyncTest, FirstApplyServesTheSitesAndReportsHealthy) {
  world_.StartWorker();
  ASSERT_TRUE(world_.WaitForLog(kInitialApplied)) << world_.Worker().Output();
  const HttpResult served = world_.Get("shop.example");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "served by the upstream");
  EXPECT_EQ(world_.Get("other.example").status, 0) << "hosts no site owns are dropped";
  ASSERT_TRUE(world_.Controller().WaitForRequests("/worker/status", 1, 10s));
  // The first report must carry status 4, the applied 5/2 and a null error.
  EXPECT_EQ(world_.StatusReports().at(0), Report(4, 5, 2, "null"));
}

TEST_F(SyncTest, HintReconcilesAtOnceAndTwoHintsReconcileOneAfterTheOther) {
  // An hour-long poll interval keeps the poll out of the way, so any apply here comes from a hint.
  StartApplied({{"Worker__GenerationPollInterval", "01:00:00"}});
  world_.Controller().SetBootstrap(
      BootstrapJson(6, 2, {"shop.example", "new.example"}, world_.Upstream()));
  const auto pushed = std::chrono::steady_clock::now();
  // Exactly one hub connection must receive the hint.
  ASSERT_EQ(world_.Hub().PushHint(testing::ConfigHintJson(0, 6)), 1u);
  ASSERT_TRUE(world_.WaitForLog(
      Info("Applied bootstrap from hint:SiteConfigUpdated at 6/2 with 2 site(s)."), 1, 10s))
      << world_.Worker().Output();
  // The apply must follow the push within 5 s, well inside the 10 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, 5s);
  EXPECT_EQ(world_.Get("new.example").status, 200);

  // PascalCase names bind as well; an event type without a name is still a hint.
  const std::size_t fetches = world_.BootstrapFetches();
  // Two hints pushed back to back; each must lead to its own bootstrap fetch and apply, so the
  // fetch count rises by exactly two.
  world_.Hub().PushHint(testing::ConfigHintJson(1, 6, testing::HintCasing::PascalCase));
  world_.Hub().PushHint(testing::ConfigHintJson(7, 6));
  // The second hint's apply is awaited first; the first hint's line is then checked to have been
  // logged exactly once.
  ASSERT_TRUE(world_.WaitForLog(Info("Applied bootstrap from hint:7 at 6/2"), 1, 10s))
      << world_.Worker().Output();
  EXPECT_EQ(world_.CountLog(Info("Applied bootstrap from hint:CertificateUpdated at 6/2")), 1u);
  EXPECT_EQ(world_.BootstrapFetches(), fetches + 2);
  // Four status reports, one for each apply so far: the first and the three hints.
  EXPECT_TRUE(world_.Controller().WaitForRequests("/worker/status", 4, 10s));
}

TEST_F(SyncTest, RejectedBootstrapKeepsThePreviousStateAndReportsDegraded) {
  // A one-second poll interval lets the rejection repeat within the 10 s wait.
  StartApplied({{"Worker__GenerationPollInterval", "00:00:01"}});
  // The new document moves the site to another host and adds two routes to undeclared clusters.
  world_.Controller().SetBootstrap(BootstrapJson(6, 2, {"moved.example"}, world_.Upstream(), 2));
  world_.Controller().SetGenerations(6, 2);
  const std::string errors = UnknownClusterError(1) + "; " + UnknownClusterError(2);
  // Waiting for two identical rejections shows each poll retries the same generation without ever
  // applying it.
  ASSERT_TRUE(world_.WaitForLog(Warn("Rejected bootstrap from generation-poll at 6/2; retaining "
                                     "prior state. Errors: " +
                                     errors),
                                2, 10s))
      << world_.Worker().Output();
  // The previously applied site keeps serving and the rejected document's host stays unknown.
  EXPECT_EQ(world_.Get("shop.example").status, 200);
  EXPECT_EQ(world_.Get("moved.example").status, 0);
  const std::vector<std::string> reports = world_.StatusReports();
  ASSERT_GE(reports.size(), 3u);
  // The second report keeps the applied 5/2, with status 8 and the joined errors as a JSON string.
  EXPECT_EQ(reports[1], Report(8, 5, 2, "\"" + errors + "\""));
}

TEST_F(SyncTest, PollReconcilesOnAHigherGenerationOnly) {
  StartApplied({{"Worker__GenerationPollInterval", "00:00:01"}});
  world_.Controller().SetBootstrap(
      BootstrapJson(7, 3, {"shop.example", "late.example"}, world_.Upstream()));
  // Level, a telemetry change alone, lower, and null answers: no fetch.
  for (const std::string& generations : {GenerationsJson(5, 2), GenerationsJson(5, 2, 9),
                                         GenerationsJson(4, 1), std::string("null")}) {
    world_.Controller().SetGenerationsText(generations);
    const std::size_t polls = world_.Controller().RequestsTo("/worker/generations").size();
    // Waiting for two further polls ensures at least one whole poll saw this answer before the
    // next replaces it.
    ASSERT_TRUE(world_.Controller().WaitForRequests("/worker/generations", polls + 2, 10s));
  }
  // Only the worker's initial fetch happened, so none of those answers triggered a reconcile.
  EXPECT_EQ(world_.BootstrapFetches(), 1u);
  // Warn("") matches any warning line of the sync service, so none of these answers may log one.
  EXPECT_EQ(world_.CountLog(Warn("")), 0u) << world_.Worker().Output();

  // A higher certificate generation alone is enough for a gap, and the reconcile fetches the 7/3
  // document.
  world_.Controller().SetGenerations(5, 3);
  ASSERT_TRUE(world_.WaitForLog(
      Info("Generation gap detected (applied 5/2, controller 5/3); reconciling."), 1, 10s))
      << world_.Worker().Output();
  ASSERT_TRUE(world_.WaitForLog(
      Info("Applied bootstrap from generation-poll at 7/3 with 2 site(s)."), 1, 10s));
  EXPECT_EQ(world_.Get("late.example").status, 200);
}

TEST_F(SyncTest, NullBootstrapFailsThePollsReconcile) {
  StartApplied({{"Worker__GenerationPollInterval", "00:00:01"}});
  // The literal JSON null as the bootstrap body.
  world_.Controller().SetBootstrap("null");
  world_.Controller().SetGenerations(6, 2);
  // Two warnings show the failure repeats on successive ticks.
  ASSERT_TRUE(world_.WaitForLog(Warn("Generation poll failed; will retry on next tick."), 2, 10s))
      << world_.Worker().Output();
  EXPECT_GE(world_.CountLog("Controller bootstrap response was empty."), 2u);
  // Serving continues from the last applied state.
  EXPECT_EQ(world_.Get("shop.example").status, 200);
}

TEST_F(SyncTest, ControllerAwayTrafficGoesOnCyclesBackOffAndTheWorkerCatchesUp) {
  StartApplied({{"Worker__GenerationPollInterval", "00:00:01"}});
  std::atomic<bool> outage{true};
  std::atomic<int> requests{0};
  std::atomic<int> failures{0};
  // Background traffic runs until the catch-up, counting every request and every non-200 answer.
  std::thread traffic([&] {
    while (outage) {
      const HttpResult r = world_.Get("shop.example");
      ++requests;
      if (r.status != 200) ++failures;
      std::this_thread::sleep_for(50ms);
    }
  });
  // The hub closes (no reconnection) and the controller goes away: the poll fails, the restart
  // after 5 s fails and so does every cycle after it, in its initial fetch.
  world_.Hub().Close();
  ASSERT_TRUE(world_.WaitForLog("SignalR connection entered Closed state", 1, 10s));
  world_.Controller().GoAway();
  const std::string retry = "Worker steady-state loop failed; retrying in ";
  // The backoff grows from 5 s to 10 s across successive failed cycles.
  EXPECT_TRUE(world_.WaitForLog(Warn(retry + "00:00:05."), 1, 20s)) << world_.Worker().Output();
  EXPECT_TRUE(world_.WaitForLog(Warn(retry + "00:00:10."), 1, 20s)) << world_.Worker().Output();
  // Requests went on through the outage (each one a curl process, of which a busy machine starts
  // only a few per second), and go on while the worker catches up.
  const int during_outage = requests.load();
  // Only two requests are required, given how slowly curl processes may start.
  EXPECT_GE(during_outage, 2);
  // Only a 1 s timeout: this warning is expected to have been logged already during the failed
  // cycles.
  EXPECT_TRUE(world_.WaitForLog(Warn("Re-Start after Closed failed; the outer steady-state loop "
                                     "will retry."),
                                1, 1s));

  // The returning controller serves a newer document, so catching up shows as a second working
  // host.
  world_.Controller().SetBootstrap(
      BootstrapJson(8, 2, {"shop.example", "back.example"}, world_.Upstream()));
  world_.Controller().ComeBack();
  // The next cycle begins with its initial fetch, hence the initial-bootstrap source and not a
  // hint or poll.
  EXPECT_TRUE(world_.WaitForLog(
      Info("Applied bootstrap from initial-bootstrap at 8/2 with 2 site(s)."), 1, 30s))
      << world_.Worker().Output();
  // Traffic stops only after the catch-up, so the counts cover both the outage and the recovery.
  outage = false;
  traffic.join();
  EXPECT_GT(requests.load(), during_outage);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(world_.Get("back.example").status, 200);
  // A second established hub connection shows the hub came back after the close.
  EXPECT_TRUE(world_.Hub().WaitForEstablished(2, 30s));
}

TEST_F(SyncTest, LostHubTransportReconnectsAndReconciles) {
  StartApplied();
  world_.Controller().SetBootstrap(
      BootstrapJson(6, 2, {"shop.example", "again.example"}, world_.Upstream()));
  // Drop loses the transport without closing it, so the worker reconnects and reconciles without a
  // failed steady-state cycle.
  world_.Hub().Drop();
  ASSERT_TRUE(world_.WaitForLog(
      Info("Applied bootstrap from signalr-reconnected at 6/2 with 2 site(s)."), 1, 20s))
      << world_.Worker().Output();
  EXPECT_EQ(world_.Get("again.example").status, 200);
  EXPECT_EQ(world_.CountLog("Worker steady-state loop failed"), 0u);
}

TEST_F(SyncTest, ClosedHubIsOneWarningAndARestartAfterFiveSeconds) {
  StartApplied();
  const std::string closed = Warn(
      "SignalR connection entered Closed state; restarting after 5s. If this fires "
      "repeatedly check the controller-side hub auth / cert pinning.");
  // Timed from before the close so the 5 s restart delay can be checked.
  const auto closed_at = std::chrono::steady_clock::now();
  world_.Hub().Close();
  ASSERT_TRUE(world_.WaitForLog(closed, 1, 10s)) << world_.Worker().Output();
  ASSERT_TRUE(world_.Hub().WaitForEstablished(2, 20s)) << world_.Worker().Output();
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 5s);
  // Exactly one Closed warning across the whole restart.
  EXPECT_EQ(world_.CountLog(closed), 1u);
  EXPECT_EQ(world_.CountLog("Worker steady-state loop failed"), 0u);
  // The restarted connection carries hints.
  world_.Controller().SetBootstrap(BootstrapJson(6, 2, {"shop.example"}, world_.Upstream()));
  world_.Hub().PushHint(testing::ConfigHintJson(2, 6));
  EXPECT_TRUE(world_.WaitForLog(
      Info("Applied bootstrap from hint:WorkerReconcileRequested at 6/2 with 1 site(s)."), 1, 10s));
}

TEST_F(SyncTest, SigtermDuringAnyWaitEndsTheWorkerQuietly) {
  // Each case leaves a fresh worker parked in a different wait; SIGTERM must then end it with code
  // 0 within 5 s, adding no warning and no failure line.
  const struct {
    const char* name;
    std::function<void(SyncWorld&)> arrange;  // returns once the worker waits there
  } cases[] = {
      {"steady state",
       [](SyncWorld& w) {
         w.StartWorker();
         ASSERT_TRUE(w.Controller().Hub().WaitForEstablished(1, 30s));
       }},
      {"bootstrap fetch",
       [](SyncWorld& w) {
         // The bootstrap request hangs, so the worker sits in its first fetch.
         w.Controller().SetFault("/worker/bootstrap", {testing::FaultKind::Hang});
         w.StartWorker();
         ASSERT_TRUE(w.Controller().WaitForRequests("/worker/bootstrap", 1, 30s));
       }},
      {"backoff wait",
       [](SyncWorld& w) {
         // A 500 on every bootstrap fetch sends the worker into its 5 s backoff.
         w.Controller().SetFault("/worker/bootstrap", {testing::FaultKind::Status, 500});
         w.StartWorker();
         ASSERT_TRUE(w.WaitForLog("retrying in 00:00:05."));
       }},
      {"hub restart wait",
       [](SyncWorld& w) {
         w.StartWorker();
         ASSERT_TRUE(w.Controller().Hub().WaitForEstablished(1, 30s));
         w.Controller().Hub().Close();
         ASSERT_TRUE(w.WaitForLog("SignalR connection entered Closed state"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, destroyed at the end of its iteration; the fixture's world_ is
    // never started here, so TearDown does nothing.
    SyncWorld world;
    c.arrange(world);
    // Warnings from arranging are counted first, so only warnings after SIGTERM fail the case.
    const std::size_t warnings = world.CountLog(" warn: ");
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(world.Stop(), 0) << world.Worker().Output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_EQ(world.CountLog(" warn: "), warnings) << world.Worker().Output();
    EXPECT_EQ(world.CountLog(" fail: "), 0u) << world.Worker().Output();
  }
}

}  // namespace
}  // namespace tallwick::sync_it
