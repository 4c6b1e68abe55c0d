// The hub listener inside running cycles, against the fake controller's hub: hints and
// reconnections reconcile, a closed connection restarts after 5 s (the wait is recorded, not
// slept), a failed restart fails the cycle, and the client certificate is fixed per cycle.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "fixtures/coroutine_runner.h"
#include "fixtures/fake_hub.h"
#include "unit/worker/sync/sync_fixture.h"

namespace tallwick::worker::sync::testing {
namespace {

using namespace std::chrono_literals;
using platform::async::CancellationSource;
using tallwick::testing::ConfigHintJson;
using tallwick::testing::HintCasing;
using tallwick::testing::NegotiateMode;

// The service's warning when the hub connection closes. ExpectWarningsCarryTheirFailure exempts
// it, because it carries no failure.
const std::string kClosed =
    "Warning: SignalR connection entered Closed state; restarting after 5s. If this fires "
    "repeatedly check the controller-side hub auth / cert pinning.";

class HubListenerTest : public SyncTest {
 protected:
  // Runs the service on its own thread until Stop.
  void Start() {
    boost::asio::co_spawn(worker_->io, service_->StartAsync(stop_.Token()), boost::asio::detached);
    // After an earlier run returned for lack of work the context is stopped, and run would return
    // at once until restart clears that.
    worker_->io.restart();
    runner_ = std::thread([this] { worker_->io.run(); });
  }
  void Stop() {
    // The join returns only once cancelling the stop token has ended StartAsync and everything it
    // spawned; StopAsync then runs on the idle context.
    stop_.Cancel();
    runner_.join();  // the service and everything it started have ended
    worker_->Run(service_->StopAsync({}));
  }
  void TearDown() override {
    // Without this, an ASSERT that returns before Stop leaves the thread joinable, and destroying
    // a joinable std::thread terminates.
    if (runner_.joinable()) Stop();
  }
  // Polls the service's lines every 10 ms for up to 20 s until at least `count` exact copies of
  // `line` appear.
  bool WaitForLine(const std::string& line, std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      const std::vector<std::string> lines = Lines();
      if (std::count(lines.begin(), lines.end(), line) >= static_cast<std::ptrdiff_t>(count)) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string Log() const {
    std::string out;
    for (const std::string& l : Lines())
      out += l + "\n";
    return out;
  }
  tallwick::testing::FakeHub& Hub() { return controller_.Hub(); }

  CancellationSource stop_;
  std::thread runner_;
};

TEST_F(HubListenerTest, HintsReconcileByEventTypeAndAClosedConnectionRestartsAfterFiveSeconds) {
  Start();
  // The hub must be connected and the initial reconcile applied before any hint is pushed.
  ASSERT_TRUE(Hub().WaitForEstablished(1, 20s));
  ASSERT_TRUE(
      WaitForLine("Information: Applied bootstrap from initial-bootstrap at 5/2 with 1 "
                  "site(s)."));
  endpoints_.SetBootstrap(BootstrapJson(6, 2));
  // Event type 1 is sent in camel case and 7 in Pascal case. Both reconcile: the log names type 1
  // CertificateUpdated and shows the unnamed 7 as a number.
  Hub().PushHint(ConfigHintJson(1, 6));
  Hub().PushHint(ConfigHintJson(7, 6, HintCasing::PascalCase));
  ASSERT_TRUE(WaitForLine(
      "Information: Applied bootstrap from hint:CertificateUpdated at 6/2 with 1 site(s)."))
      << Log();
  ASSERT_TRUE(WaitForLine("Information: Applied bootstrap from hint:7 at 6/2 with 1 site(s)."))
      << Log();
  // Three reports: one from the initial reconcile and one per hint.
  EXPECT_TRUE(endpoints_.WaitForStatusReports(3, 20s)) << endpoints_.StatusReports().size();

  // A dropped connection reconnects and reconciles as signalr-reconnected, with no Closed warning.
  Hub().Drop();
  ASSERT_TRUE(
      WaitForLine("Information: Applied bootstrap from signalr-reconnected at 6/2 with 1 site(s)."))
      << Log();

  const std::size_t established = Hub().Established();
  // A close instead restarts the connection after a recorded 5 s wait, the only wait here because
  // this fixture runs no poll.
  Hub().Close();
  ASSERT_TRUE(WaitForLine(kClosed)) << Log();
  ASSERT_TRUE(Hub().WaitForEstablished(established + 1, 20s)) << Log();
  EXPECT_EQ(delays_, std::vector<TimeSpan>{TimeSpan::FromSeconds(5)});
  Stop();
  const std::vector<std::string> lines = Lines();
  // Only the Closed warning is allowed; the hints, the reconnection and the restart added none.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Warning", 0) == 0; }),
            1)
      << Log();
  ExpectWarningsCarryTheirFailure();
}

TEST_F(HubListenerTest, FailedRestartFailsTheCycleAndTheNextCycleHasANewConnection) {
  // Wait 0 is the restart's 5 s, taken while negotiation still errors, so the restart fails. Wait
  // 1 is the steady-state retry, after which negotiation succeeds and the next cycle connects.
  on_delay_ = [this](TimeSpan, int index) {
    if (index == 1) Hub().SetNegotiateMode(NegotiateMode::WebSockets);  // the backoff wait
  };
  Start();
  ASSERT_TRUE(Hub().WaitForEstablished(1, 20s));
  Hub().SetNegotiateMode(NegotiateMode::Error);
  Hub().Close();
  ASSERT_TRUE(Hub().WaitForEstablished(2, 20s)) << Log();
  // A second initial-bootstrap line shows the new cycle began with a fresh reconcile.
  ASSERT_TRUE(
      WaitForLine("Information: Applied bootstrap from initial-bootstrap at 5/2 with 1 "
                  "site(s).",
                  2));
  Stop();
  const std::vector<std::string> expected = {
      "Information: Applied bootstrap from initial-bootstrap at 5/2 with 1 site(s).",
      kClosed,
      "Warning: Re-Start after Closed failed; the outer steady-state loop will retry.",
      "Warning: Worker steady-state loop failed; retrying in 00:00:05. HTTP server listeners "
      "stay up \u2014 traffic is still served from the last-known-good bootstrap state.",
      "Information: Applied bootstrap from initial-bootstrap at 5/2 with 1 site(s).",
  };
  EXPECT_EQ(Lines(), expected);
  // The restart's 5 s, then the steady-state loop's 5 s retry.
  EXPECT_EQ(delays_, (std::vector<TimeSpan>{TimeSpan::FromSeconds(5), TimeSpan::FromSeconds(5)}));
  ExpectWarningsCarryTheirFailure();
}

TEST_F(HubListenerTest, ConnectionKeepsTheCertificateOfItsCycleAcrossReconnections) {
  on_delay_ = [this](TimeSpan, int index) {
    if (index == 1) Hub().SetNegotiateMode(NegotiateMode::WebSockets);
  };
  Start();
  ASSERT_TRUE(Hub().WaitForEstablished(1, 20s));
  const std::string first = worker_->enrollment.Current()->Thumbprint();
  // Renewed on a context of its own: the service's runs on its thread.
  worker_->clock.Set(
      worker_->enrollment.Current()->NotAfter().AddTicks(-TimeSpan::FromDays(1).Ticks()));
  boost::asio::io_context renewal_io{1};
  auto renewal_client = Client();
  ASSERT_TRUE(tallwick::testing::RunToCompletion(
                  renewal_io, worker_->enrollment.RenewIfNeededAsync(renewal_client, {}))
                  .has_value());
  const std::string renewed = worker_->enrollment.Current()->Thumbprint();
  ASSERT_NE(first, renewed);

  Hub().Drop();  // a reconnection of the same connection
  ASSERT_TRUE(Hub().WaitForEstablished(2, 20s)) << Log();
  Hub().SetNegotiateMode(NegotiateMode::Error);
  Hub().Close();  // its restart fails: a new cycle, a new connection
  ASSERT_TRUE(Hub().WaitForEstablished(3, 20s)) << Log();
  Stop();

  std::vector<std::string> presented;
  for (const auto& r : controller_.RequestsTo("/worker/config-hints")) {
    ASSERT_TRUE(r.client_certificate.has_value());
    presented.push_back(r.client_certificate->Thumbprint());
  }
  // Each connection to the hint endpoint presents its cycle's certificate. The first connection
  // and its reconnection present the old one, and the new cycle's connection presents the renewed
  // one.
  EXPECT_EQ(presented, (std::vector<std::string>{first, first, renewed}));
}

TEST_F(HubListenerTest, StopDuringAHintsWorkEndsItWithItsWarning) {
  Start();
  ASSERT_TRUE(Hub().WaitForEstablished(1, 20s));
  ASSERT_TRUE(
      WaitForLine("Information: Applied bootstrap from initial-bootstrap at 5/2 with 1 "
                  "site(s)."));
  // The hint's bootstrap fetch hangs, which keeps the hint's reconcile in flight.
  controller_.SetFault("/worker/bootstrap", {tallwick::testing::FaultKind::Hang});
  Hub().PushHint(ConfigHintJson(2));
  // Two bootstrap requests, the initial reconcile's and the hint's, show the hint's fetch has
  // started before Stop.
  ASSERT_TRUE(controller_.WaitForRequests("/worker/bootstrap", 2, 20s));
  Stop();
  controller_.ClearFault("/worker/bootstrap");
  // Stop cancels the hanging reconcile, which ends with the hint's warning naming event type 2 as
  // WorkerReconcileRequested.
  EXPECT_EQ(Lines().back(), "Warning: Failed to reconcile after hint WorkerReconcileRequested.");
  ExpectWarningsCarryTheirFailure();
}

}  // namespace
}  // namespace tallwick::worker::sync::testing
