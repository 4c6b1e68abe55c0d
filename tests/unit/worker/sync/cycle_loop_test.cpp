// The cycle loop as the host runs it: failed cycles back off 5 s doubling to 5 minutes and the
// backoff is never reset; the stop ends the service quietly wherever it comes.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/fake_hub.h"
#include "platform/core/errors.h"
#include "unit/worker/sync/sync_fixture.h"

namespace tallwick::worker::sync::testing {
namespace {

using platform::async::CancellationSource;
using tallwick::testing::Fault;
using tallwick::testing::FaultKind;

std::string LoopFailed(const std::string& backoff) {
  return "Warning: Worker steady-state loop failed; retrying in " + backoff +
         ". HTTP server listeners stay up \u2014 traffic is still served from the last-known-good "
         "bootstrap state.";
}

class CycleLoopTest : public SyncTest {
 protected:
  // Runs the service until it ends by itself once `stop` fires; true when it ended.
  void RunService(CancellationSource& stop) {
    worker_->Run(service_->StartAsync(stop.Token()));
    worker_->io.restart();
    worker_->io.run();
    worker_->Run(service_->StopAsync({}));
  }
  std::vector<std::int64_t> DelaySeconds() const {
    std::vector<std::int64_t> out;
    for (const TimeSpan d : delays_)
      out.push_back(d.Ticks() / TimeSpan::FromSeconds(1).Ticks());
    return out;
  }
};

TEST_F(CycleLoopTest, FailedCyclesBackOffAndAHealthyCycleDoesNotResetTheBackoff) {
  // Cycles 1-3 fail in their initial fetch; cycle 4 applies and reports, then fails in the hub
  // start (the hub refuses the negotiation), as do the cycles after it.
  controller_.SetFault("/worker/bootstrap", Fault{FaultKind::Status, 500});
  controller_.Hub().SetNegotiateMode(tallwick::testing::NegotiateMode::Error);
  CancellationSource stop;
  on_delay_ = [&](TimeSpan, int index) {
    if (index == 2) controller_.ClearFault("/worker/bootstrap");
    if (index == 8) stop.Cancel();
  };
  RunService(stop);

  EXPECT_EQ(DelaySeconds(), (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  const std::vector<std::string> lines = Lines();
  const std::vector<std::string> backoffs = {"00:00:05", "00:00:10", "00:00:20",
                                             "00:00:40", "00:01:20", "00:02:40",
                                             "00:05:00", "00:05:00", "00:05:00"};
  std::vector<std::string> failures;
  for (const std::string& l : lines)
    if (l.rfind("Warning: Worker steady-state", 0) == 0) failures.push_back(l);
  ASSERT_EQ(failures.size(), backoffs.size());
  for (std::size_t i = 0; i < backoffs.size(); ++i)
    EXPECT_EQ(failures[i], LoopFailed(backoffs[i])) << i;
  // Cycles 4 to 9 applied and reported before their hub start failed.
  EXPECT_EQ(endpoints_.StatusReports().size(), 6u);
  EXPECT_EQ(AppliedConfigGeneration(), 5);
  ExpectWarningsCarryTheirFailure();
}

TEST_F(CycleLoopTest, StopDuringAnyWaitEndsTheServiceQuietly) {
  // Each case arranges where the stop comes; a thread it returns fires the stop from outside.
  const auto stop_at_request = [this](const char* path, CancellationSource& stop) {
    controller_.SetFault(path, Fault{FaultKind::Hang});
    const std::size_t seen = controller_.RequestsTo(path).size();
    return std::thread([this, path, seen, &stop] {
      controller_.WaitForRequests(path, seen + 1, std::chrono::seconds(10));
      stop.Cancel();
    });
  };
  const struct {
    const char* name;
    std::function<std::thread(CancellationSource&)> arrange;
    std::vector<std::string> lines;  // none after the stop
  } cases[] = {
      {"backoff wait",
       [this](CancellationSource& stop) {
         controller_.SetFault("/worker/bootstrap", Fault{FaultKind::Status, 500});
         on_delay_ = [&stop](TimeSpan, int) { stop.Cancel(); };
         return std::thread();
       },
       {LoopFailed("00:00:05")}},
      {"bootstrap fetch",
       [&](CancellationSource& stop) { return stop_at_request("/worker/bootstrap", stop); },
       {}},
      {"status report",
       [&](CancellationSource& stop) { return stop_at_request("/worker/status", stop); },
       {"Information: Applied bootstrap from initial-bootstrap at 5/2 with 1 site(s)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWorker(TimeSpan::Zero());
    delays_.clear();
    CancellationSource stop;
    std::thread stopper = c.arrange(stop);
    RunService(stop);
    if (stopper.joinable()) stopper.join();
    on_delay_ = nullptr;
    EXPECT_EQ(Lines(), c.lines);
    controller_.ClearFault("/worker/bootstrap");
    controller_.ClearFault("/worker/status");
  }
}

}  // namespace
}  // namespace tallwick::worker::sync::testing
