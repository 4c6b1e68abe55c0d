// Reconciles and status reports against the fake controller: the log lines, the report on the
// wire, the applied state kept on a rejection, and the reconcile lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/coroutine_runner.h"
#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "unit/worker/sync/sync_fixture.h"

namespace tallwick::worker::sync::testing {
namespace {

using platform::async::CancellationSource;
using state::BootstrapApplyResult;

class ReconcileTest : public SyncTest {
 protected:
  // Runs one reconcile to completion on the worker's context and returns its result; failures
  // propagate as exceptions.
  BootstrapApplyResult Reconcile(const std::string& reason) {
    auto client = Client();
    return worker_->Run([&]() -> boost::asio::awaitable<BootstrapApplyResult> {
      co_return co_await service_->ReconcileAsync(client, reason, {});
    }());
  }
  // A reconcile and its report, as every caller runs them.
  void ReconcileAndReport(const std::string& reason) {
    auto client = Client();
    worker_->Run([&]() -> boost::asio::awaitable<void> {
      const BootstrapApplyResult result = co_await service_->ReconcileAsync(client, reason, {});
      // The report is sent with whatever result the reconcile returned, applied or rejected.
      co_await service_->ReportStatusAsync(client, result, {});
    }());
  }
};

// Builds the status body exactly as the service writes it. Field order matters because reports are
// compared as strings, and last_error_json is raw JSON, either null or a quoted string.
std::string Report(const std::string& worker_id, int status, int config, int certificate,
                   const std::string& last_error_json) {
  return R"({"WorkerId":")" + worker_id + R"(","Status":)" + std::to_string(status) +
         R"(,"AppliedConfigGeneration":)" + std::to_string(config) +
         R"(,"AppliedCertificateGeneration":)" + std::to_string(certificate) + R"(,"LastError":)" +
         last_error_json + "}";
}

TEST_F(ReconcileTest, AppliedBootstrapIsLoggedAndReportedHealthy) {
  ReconcileAndReport("initial-bootstrap");
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "Information: Applied bootstrap from initial-bootstrap at 5/2 with 1 "
                         "site(s)."});
  EXPECT_EQ(AppliedConfigGeneration(), 5);
  ASSERT_EQ(endpoints_.StatusReports().size(), 1u);
  // Status 4, the applied 5/2 and no error.
  EXPECT_EQ(endpoints_.StatusReports()[0], Report(kBootstrapWorkerId, 4, 5, 2, "null"));
  const auto reports = controller_.RequestsTo("/worker/status");
  EXPECT_EQ(reports[0].method, "POST");
  bool json = false;
  // A prefix test, so a Content-Type with a charset parameter still counts as JSON.
  for (const auto& [name, value] : reports[0].headers)
    json = json || (name == "Content-Type" && value.rfind("application/json", 0) == 0);
  EXPECT_TRUE(json);
}

TEST_F(ReconcileTest, LaterRejectionKeepsTheAppliedStateAndReportsItsGenerations) {
  ReconcileAndReport("initial-bootstrap");
  // Two routes to unknown clusters make the applier reject 6/2 with two errors.
  endpoints_.SetBootstrap(BootstrapJson(6, 2, 2));
  ReconcileAndReport("generation-poll");

  // The errors are joined with "; " in both the log line and the report.
  const std::string errors = UnknownClusterError(1) + "; " + UnknownClusterError(2);
  EXPECT_EQ(Lines().back(),
            "Warning: Rejected bootstrap from generation-poll at 6/2; retaining "
            "prior state. Errors: " +
                errors);
  // The rejected document changed nothing: 5 stays applied and its site is still served.
  EXPECT_EQ(AppliedConfigGeneration(), 5);
  EXPECT_NE(runtime_.GetSite("shop.example"), nullptr);
  ASSERT_EQ(endpoints_.StatusReports().size(), 2u);
  // Status 8 with the retained 5/2, not the rejected 6/2.
  EXPECT_EQ(endpoints_.StatusReports()[1],
            Report(kBootstrapWorkerId, 8, 5, 2, "\"" + errors + "\""));
}

TEST_F(ReconcileTest, ReportNamesTheWorkerByTheAppliedBootstrapElseBySidecar) {
  const std::string empty = "00000000-0000-0000-0000-000000000000";
  const struct {
    const char* name;
    std::string bootstrap;
    std::string expected;
  } cases[] = {
      // Nothing applied yet: the id the enrollment stored.
      {"rejected first", BootstrapJson(3, 1, 1),
       Report(kSidecarWorkerId, 8, 0, 0, "\"" + UnknownClusterError(1) + "\"")},
      {"applied with an id", BootstrapJson(3, 1), Report(kBootstrapWorkerId, 4, 3, 1, "null")},
      {"applied without an id", BootstrapJson(4, 1, 0, empty),
       Report(kSidecarWorkerId, 4, 4, 1, "null")},
  };
  // Cases run in order on one fixture. The first is rejected with nothing applied yet and reports
  // 0/0 under the sidecar id, and each later one applies over the state left before it.
  for (const auto& c : cases) {
    endpoints_.SetBootstrap(c.bootstrap);
    ReconcileAndReport("hint:SiteConfigUpdated");
    EXPECT_EQ(endpoints_.StatusReports().back(), c.expected) << c.name;
  }
}

TEST_F(ReconcileTest, NullBootstrapFailsTheReconcileAndReleasesTheLock) {
  controller_.SetFault("/worker/bootstrap", {tallwick::testing::FaultKind::JsonNull});
  try {
    // The JsonNull fault makes the controller answer a literal null.
    Reconcile("initial-bootstrap");
    FAIL() << "a null bootstrap must fail the reconcile";
  } catch (const platform::InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "Controller bootstrap response was empty.");
  }
  controller_.ClearFault("/worker/bootstrap");
  // Succeeding here shows the failed reconcile released the reconcile lock.
  EXPECT_FALSE(Reconcile("initial-bootstrap").HasErrors());
  EXPECT_EQ(AppliedConfigGeneration(), 5);
}

TEST_F(ReconcileTest, ErrorStatusOfTheBootstrapFailsAndOfTheReportIsIgnored) {
  controller_.SetFault("/worker/bootstrap", {tallwick::testing::FaultKind::Status, 503});
  // An error status on the bootstrap fails the reconcile with the HTTP error.
  EXPECT_THROW(Reconcile("initial-bootstrap"), platform::http::client::HttpRequestError);
  controller_.ClearFault("/worker/bootstrap");
  controller_.SetFault("/worker/status", {tallwick::testing::FaultKind::Status, 500});
  // An error status on the report is swallowed, and the reconcile before it still applied 5.
  EXPECT_NO_THROW(ReconcileAndReport("initial-bootstrap"));
  EXPECT_EQ(AppliedConfigGeneration(), 5);
}

TEST_F(ReconcileTest, ConcurrentReconcilesRunOneAfterTheOtherEachWithItsFetch) {
  // The 150 ms delay keeps each fetch in flight long enough for the other reconciles to reach the
  // lock.
  endpoints_.SetBootstrapDelay(std::chrono::milliseconds(150));
  auto client = Client();
  int finished = 0;
  for (const char* reason : {"hint:SiteConfigUpdated", "generation-poll", "signalr-reconnected"}) {
    // Three reconciles with different reasons, all started at once on the same context.
    boost::asio::co_spawn(
        worker_->io,
        [&, reason]() -> boost::asio::awaitable<void> {
          co_await service_->ReconcileAsync(client, reason, {});
          ++finished;
        },
        boost::asio::detached);
  }
  worker_->io.restart();
  worker_->io.run();
  EXPECT_EQ(finished, 3);
  // Three fetches mean no reconcile reused another's result. A peak of one in flight means the
  // lock ran them one after another.
  EXPECT_EQ(endpoints_.BootstrapFetches(), 3u);
  EXPECT_EQ(endpoints_.MaxConcurrentBootstrapFetches(), 1);
}

TEST_F(ReconcileTest, StopWhileWaitingForTheLockEndsTheWaitWithoutAFetch) {
  // The first reconcile's 300 ms fetch holds the lock while the second waits for it.
  endpoints_.SetBootstrapDelay(std::chrono::milliseconds(300));
  auto client = Client();
  CancellationSource second_stop;
  bool second_canceled = false;
  boost::asio::co_spawn(
      worker_->io,
      [&]() -> boost::asio::awaitable<void> {
        co_await service_->ReconcileAsync(client, "initial-bootstrap", {});
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      worker_->io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          co_await service_->ReconcileAsync(client, "generation-poll", second_stop.Token());
        } catch (const platform::OperationCanceledError&) {
          second_canceled = true;
        }
      },
      boost::asio::detached);
  // At 50 ms, well inside the first fetch, this cancels only the second reconcile's token.
  boost::asio::steady_timer stop_timer(worker_->io, std::chrono::milliseconds(50));
  stop_timer.async_wait([&](const boost::system::error_code&) { second_stop.Cancel(); });
  worker_->io.restart();
  worker_->io.run();
  // The second reconcile ended by cancellation without fetching; the first completed with one
  // fetch and its log line.
  EXPECT_TRUE(second_canceled);
  EXPECT_EQ(endpoints_.BootstrapFetches(), 1u);
  EXPECT_EQ(Lines().size(), 1u);  // the first reconcile's line only
}

}  // namespace
}  // namespace tallwick::worker::sync::testing
