// The renewal loop against the fake controller, with the waits recorded instead of slept and the
// clock moved between checks.
#include "worker/security/worker_certificate_renewal_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/core/errors.h"
#include "unit/worker/security/security_fixture.h"

namespace tallwick::worker::security {
namespace {

using namespace testing;
using platform::TimeSpan;
using platform::async::CancellationSource;
using platform::async::CancellationToken;
using platform::logging::LogLevel;
using tallwick::testing::Fault;
using tallwick::testing::FaultKind;
using tallwick::testing::TempDir;

class RenewalLoopTest : public ::testing::Test {
 protected:
  // Runs the loop; before check i (0-based), `before_check(i)` arranges the world. The loop stops
  // at the wait that would precede check `checks`.
  void RunLoop(int checks, const std::function<void(int)>& before_check) {
    // The stop source ends the loop from inside the recorded delay.
    CancellationSource stop;
    // Replaces sleeping. Each requested wait is recorded, and its index is the number of the check
    // it precedes. The wait before check `checks` cancels and throws so the loop exits; every
    // other wait arranges the world and returns at once. RunLoop(3, f) thus records four waits.
    auto delay = [&](TimeSpan d, CancellationToken token) -> boost::asio::awaitable<void> {
      delays_.push_back(d);
      const int check = static_cast<int>(delays_.size()) - 1;
      if (check == checks) stop.Cancel();
      token.ThrowIfCancellationRequested();
      before_check(check);
      co_return;
    };
    auto service = std::make_shared<WorkerCertificateRenewalService>(
        worker_->clients, worker_->enrollment, *worker_->options, worker_->clock,
        worker_->logs.factory.CreateLogger("WorkerCertificateRenewalService"), delay);
    // StartAsync only launches the loop. io.restart is needed because Run left the context
    // stopped, and io.run then drives the loop until the cancellation ends it.
    worker_->Run(service->StartAsync(stop.Token()));
    worker_->io.restart();
    worker_->io.run();
    worker_->Run(service->StopAsync({}));
  }
  // The renewal service's own lines, as "level: message".
  std::vector<std::string> LoopLines() const {
    std::vector<std::string> out;
    for (const auto& r : worker_->logs.sink->Records()) {
      // Records from the stores and clients are skipped.
      if (r->Category() != "WorkerCertificateRenewalService") continue;
      out.push_back(std::string(platform::logging::ToString(r->Level())) + ": " +
                    std::string(r->Message()));
    }
    return out;
  }
  // Sets the clock so that the current certificate has `remaining` left.
  void Remaining(TimeSpan remaining) {
    // Requires an enrolled certificate, since Current() is dereferenced.
    const auto expiry = worker_->enrollment.Current()->NotAfter();
    // Moves the clock to NotAfter minus remaining, so a negative remaining puts the clock past
    // expiry.
    worker_->clock.Set(expiry.AddTicks(-remaining.Ticks()));
  }
  void SetUp() override {
    host::WorkerOptions o = OptionsFor(dir_, &controller_);
    o.CertificateRenewalPollInterval = TimeSpan::FromHours(1);
    worker_ = std::make_unique<WorkerIdentity>(o);
    // Enrolling in SetUp gives Remaining a current certificate from the first check on.
    worker_->Enroll();
  }

  TempDir dir_;
  FakeController controller_{ControllerOptions()};
  std::unique_ptr<WorkerIdentity> worker_;
  std::vector<TimeSpan> delays_;
};

TEST_F(RenewalLoopTest, FailuresBackOffAndLogAtRisingLevelsThenASuccessResets) {
  // Every renewal fails with 500 until check 5 clears the fault; check 6 refuses the connection
  // instead.
  controller_.SetFault("/worker/renew-certificate", Fault{FaultKind::Status, 500});
  const std::vector<TimeSpan> remaining = {TimeSpan::FromDays(20),  TimeSpan::FromDays(10),
                                           TimeSpan::FromDays(3),   -TimeSpan::FromHours(1),
                                           -TimeSpan::FromHours(2), TimeSpan::FromDays(20),
                                           -TimeSpan::FromHours(1)};
  RunLoop(7, [&](int check) {
    if (check == 5) controller_.ClearFault("/worker/renew-certificate");
    if (check == 6) controller_.SetFault("/worker/renew-certificate", Fault{FaultKind::Refuse});
    Remaining(remaining[check]);
  });

  // The wait before check 0 is the 3600 s poll. Checks 0 to 2 fail at 20, 10 and 3 days left and
  // back off 60, 120 and 240. Checks 3 and 4 are expired, so each waits 60. Check 5 succeeds and
  // returns to 3600, and check 6 fails after the reset and starts again at 60.
  const std::vector<std::int64_t> seconds = [&] {
    std::vector<std::int64_t> out;
    for (const TimeSpan d : delays_)
      out.push_back(d.Ticks() / TimeSpan::FromSeconds(1).Ticks());
    return out;
  }();
  // The first check comes one poll interval after start; a success returns to the interval.
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{3600, 60, 120, 240, 60, 60, 3600, 60}));
  const std::vector<std::string> lines = LoopLines();
  ASSERT_EQ(lines.size(), 7u);
  // The level follows the remaining time: 20 and 10 days log Warning, 3 days logs Error, the first
  // expired failure logs Critical and the next one Error, while the attempt count keeps rising.
  EXPECT_EQ(lines[0], "Warning: Worker certificate renewal poll failed; will retry in 00:01:00.");
  EXPECT_EQ(
      lines[1],
      "Warning: Worker certificate renewal failed (attempt 2); cert has 10.00:00:00 remaining. "
      "Retrying in 00:02:00.");
  EXPECT_EQ(lines[2],
            "Error: Worker mTLS certificate expires in 3.00:00:00 and renewal is failing (attempt "
            "3); manual intervention may be required \u2014 re-enrollment needs a fresh join "
            "token. Retrying in 00:04:00.");
  EXPECT_EQ(
      lines[3],
      "Critical: Worker mTLS certificate has EXPIRED and renewal is failing; the controller will "
      "reject this worker. Re-enrollment with a fresh join token is required. Retrying in "
      "00:01:00 in case the cert is still accepted.");
  EXPECT_EQ(lines[4],
            "Error: Worker mTLS certificate expired; renewal still failing after 5 attempt(s). "
            "Retrying in 00:01:00.");
  EXPECT_EQ(lines[5], "Information: Worker certificate renewed proactively; outcome=Renewed.");
  // The success reset the failure count, so the next expired failure counts as the first again and
  // is logged as Critical.
  EXPECT_EQ(lines[6].rfind("Critical: Worker mTLS certificate has EXPIRED", 0), 0u) << lines[6];
  // Every failure carries its exception.
  for (const auto& r : worker_->logs.sink->Records()) {
    // Every Warning-or-higher line from the loop must carry the exception that caused it.
    if (r->Category() == "WorkerCertificateRenewalService" && r->Level() >= LogLevel::Warning) {
      EXPECT_FALSE(r->Exceptions().empty()) << r->Message();
    }
  }
}

TEST_F(RenewalLoopTest, CertificateOutsideTheThresholdIsLeftAloneQuietly) {
  // With 40 days left no renewal is due: all four waits are the poll interval, nothing is logged
  // and the endpoint is never called.
  RunLoop(3, [&](int) { Remaining(TimeSpan::FromDays(40)); });
  EXPECT_EQ(delays_, std::vector<TimeSpan>(4, TimeSpan::FromHours(1)));
  EXPECT_TRUE(LoopLines().empty());
  EXPECT_TRUE(controller_.RequestsTo("/worker/renew-certificate").empty());
}

TEST_F(RenewalLoopTest, DueCertificateIsRenewedAtTheFirstCheck) {
  // With 25 days left the first check renews once and logs one Information line.
  RunLoop(1, [&](int) { Remaining(TimeSpan::FromDays(25)); });
  EXPECT_EQ(controller_.RequestsTo("/worker/renew-certificate").size(), 1u);
  EXPECT_EQ(LoopLines(),
            std::vector<std::string>{
                "Information: Worker certificate renewed proactively; outcome=Renewed."});
}

}  // namespace
}  // namespace tallwick::worker::security
