// Forwarding on while every OTLP endpoint is out of reach, through the real binary: the log
// endpoint (the join-bundle file's URL, while the worker enrolls through an inline bundle) refuses
// connections or takes them and never answers, and the controller's trace and metric receivers
// close each connection unanswered or never answer. Proxied requests all succeed, the worker's
// memory stays bounded, each exporter logs its failure once, and SIGTERM ends the worker promptly.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "fixtures/fake_access_log_endpoint.h"
#include "fixtures/fake_otlp_receiver.h"
#include "fixtures/join_bundle_text.h"
#include "integration/sync/sync_harness.h"
#include "integration/telemetry/forwarding_harness.h"

namespace tallwick::sync_it {
namespace {

using testing::FakeOtlpReceiver;
using testing::OtlpSignal;

enum class Away {
  Refusing,  // the log port refuses connections; the receivers close them without an answer
  Silent,    // the log port and the receivers take connections and never answer
};

struct Case {
  const char* name;
  Away away;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class UnreachableEndpoints : public ::testing::TestWithParam<Case> {
 protected:
  std::string LogPortUrl() const {
    return refused_port_ ? refused_port_->BaseUrl() : silent_port_->BaseUrl();
  }

  // Starts the worker with forwarding on and every OTLP endpoint away.
  void Start() {
    if (GetParam().away == Away::Refusing) {
      refused_port_ = std::make_unique<testing::ClosedPort>();
    } else {
      silent_port_ = std::make_unique<testing::SilentPort>();
    }
    const testing::Fault fault{GetParam().away == Away::Refusing ? testing::FaultKind::Refuse
                                                                 : testing::FaultKind::Hang};
    for (const OtlpSignal signal : {OtlpSignal::kTraces, OtlpSignal::kMetrics})
      world_.Controller().SetFault(receiver_.Path(signal), fault);
    world_.Controller().SetBootstrap(Bootstrap(5, world_.Upstream(), true));

    const testing::JoinBundleFields enrollment{.url = world_.Controller().BaseUrl(),
                                               .token = "sync-it-join-token",
                                               .ca = world_.Controller().RootThumbprint(),
                                               .region_code = "eu-west"};
    testing::JoinBundleFields away = enrollment;
    away.url = LogPortUrl();
    auto env = FastExports();
    env["Worker__JoinBundle"] = testing::JoinBundleText(enrollment);
    env["Worker__JoinBundlePath"] =
        files_.Write("join-bundle.txt", testing::JoinBundleText(away)).string();
    world_.StartWorker(env);
  }

  testing::TempDir files_;
  std::unique_ptr<testing::ClosedPort> refused_port_;
  std::unique_ptr<testing::SilentPort> silent_port_;
  SyncWorld world_;
  FakeOtlpReceiver receiver_{world_.Controller()};
};

TEST_P(UnreachableEndpoints, RequestsSucceedMemoryStaysBoundedAndTheWorkerStopsPromptly) {
  Start();
  ASSERT_TRUE(world_.WaitForLog(kReconfiguredOn)) << world_.Worker().Output();

  ASSERT_EQ(ProxiedBurst(500), 500);
  ASSERT_TRUE(receiver_.WaitForRequests(OtlpSignal::kTraces, 1, 10s)) << world_.Worker().Output();
  const long warm = ResidentKilobytes(world_.Worker().Pid());
  for (int round = 0; round < 6; ++round)
    ASSERT_EQ(ProxiedBurst(500), 500) << "round " << round;
  const long after = ResidentKilobytes(world_.Worker().Pid());
  // 3000 more requests, each with spans and log records that cannot leave: the batch queues
  // (2048 spans, 2048 log records) bound what is held.
  EXPECT_LT(after - warm, 16 * 1024) << warm << " kB, then " << after << " kB";

  // One Warning per exporter at most, however many exports failed.
  const std::string logs_url = LogPortUrl() + "/worker/otlp/v1/logs";
  for (const std::string& url :
       {receiver_.Url(OtlpSignal::kTraces), receiver_.Url(OtlpSignal::kMetrics), logs_url})
    EXPECT_LE(world_.CountLog("OTLP export to " + url + " failed"), 1u) << world_.Worker().Output();
  if (GetParam().away == Away::Refusing) {
    // Refusals fail at once: each exporter has logged its one line by now.
    for (const std::string& url :
         {receiver_.Url(OtlpSignal::kTraces), receiver_.Url(OtlpSignal::kMetrics), logs_url})
      EXPECT_EQ(world_.CountLog("OTLP export to " + url + " failed"), 1u)
          << world_.Worker().Output();
  }

  // Each of the three (tracer, meter, log export) gets at most 5 s to export what it holds.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(world_.Stop(), 0) << world_.Worker().Output();
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, 17s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms\n"
                       << world_.Worker().Output();
}

INSTANTIATE_TEST_SUITE_P(Telemetry, UnreachableEndpoints,
                         ::testing::Values(Case{"Refusing", Away::Refusing},
                                           Case{"Silent", Away::Silent}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace tallwick::sync_it
