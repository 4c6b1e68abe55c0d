/*
 * Drives TelemetryPipelineService through RuntimeState bootstrap swaps, with a factory that writes
 * each provider build, the settings passed and each shutdown into a shared Journal. The fixture
 * swaps in a bootstrap whose telemetry section is missing, on or off, and runs StartAsync and
 * StopAsync to completion on a local io_context. The tests then compare the captured log lines,
 * the toggle, HasProviders and the journal order. They show that the first event always
 * reconfigures, that a repeated switch is ignored, and that teardown shuts the tracer before the
 * meter. They also show that a failed meter build leaves the tracer running and the same switch
 * retriable.
 */
#include "worker/observability/telemetry_pipeline_service.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <vector>

#include "fixtures/coroutine_runner.h"
#include "fixtures/memory_log_sink.h"

namespace tallwick::worker::observability {
namespace {

// Records what the service builds and tears down, in order.
struct Journal {
  // Each build and shutdown in the order the service performed them, so the tests can assert
  // teardown order.
  std::vector<std::string> events;
  // Filled only by CreateTracerProvider, so its size counts tracer builds and each entry shows the
  // settings the service derived.
  std::vector<ForwardingSettings> settings;
  // When set, the meter build throws after the tracer has already been built, leaving a half-built
  // pipeline.
  bool fail_meter = false;
};

class RecordedProvider final : public TelemetryProvider {
 public:
  RecordedProvider(Journal& journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  void Shutdown() noexcept override { journal_.events.push_back("shutdown " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

class RecordingFactory final : public TelemetryProviderFactory {
 public:
  explicit RecordingFactory(Journal& journal) : journal_(journal) {}
  std::unique_ptr<TelemetryProvider> CreateTracerProvider(
      const ForwardingSettings& settings) override {
    journal_.events.push_back("tracer");
    journal_.settings.push_back(settings);
    return std::make_unique<RecordedProvider>(journal_, "tracer");
  }
  std::unique_ptr<TelemetryProvider> CreateMeterProvider(const ForwardingSettings&) override {
    // Throws before recording, so a failed build leaves no "meter" event.
    if (journal_.fail_meter) throw std::runtime_error("meter exporter refused");
    journal_.events.push_back("meter");
    return std::make_unique<RecordedProvider>(journal_, "meter");
  }

 private:
  Journal& journal_;
};

// An empty optional leaves the Telemetry section absent, which the service handles as forwarding
// off.
std::shared_ptr<const models::WorkerBootstrapModel> Bootstrap(std::optional<bool> forwarding) {
  auto bootstrap = std::make_shared<models::WorkerBootstrapModel>();
  if (forwarding) {
    bootstrap->Telemetry = models::TelemetrySettingsModel{};
    bootstrap->Telemetry->EnableWorkerForwarding = *forwarding;
  } else {
    bootstrap->Telemetry = std::nullopt;
  }
  return bootstrap;
}

constexpr const char* kEnabledLine =
    "Telemetry pipeline reconfigured: forwarding enabled \xE2\x86\x92 "
    "https://ctl.example/api/worker/otlp/v1/traces / "
    "https://ctl.example/api/worker/otlp/v1/metrics.";
constexpr const char* kDisabledLine =
    "Telemetry pipeline reconfigured: forwarding disabled (providers torn down).";

class TelemetryPipelineServiceTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so journal_, runtime_, toggle_ and logs_ exist before
  // factory_ and service_ take references to them.
  TelemetryPipelineServiceTest()
      : factory_(journal_),
        service_(runtime_,
                 {.controller_base_url =
                      *platform::net::Uri::TryCreateAbsolute("https://ctl.example/api"),
                  .region_code = "eu-1",
                  .worker_name = "worker-7"},
                 factory_, toggle_, logs_.factory.CreateLogger("pipeline")) {}

  // Only the bootstrap matters to this service; the other three parts of the swap are left empty.
  void Apply(std::optional<bool> forwarding) { runtime_.Swap(Bootstrap(forwarding), {}, {}, {}); }
  void Start() {
    testing::RunToCompletion(context_, service_.StartAsync(platform::async::CancellationToken()));
  }
  void Stop() {
    testing::RunToCompletion(context_, service_.StopAsync(platform::async::CancellationToken()));
  }
  std::vector<std::string> Messages() const { return logs_.sink->Messages(); }

  boost::asio::io_context context_;
  testing::CapturedLogs logs_;
  state::RuntimeState runtime_;
  Journal journal_;
  RecordingFactory factory_;
  TelemetryToggle toggle_;
  TelemetryPipelineService service_;
};

// Start with nothing applied logs nothing. The first false event still logs the disabled line
// although no providers existed, and the identical second event is ignored.
TEST_F(TelemetryPipelineServiceTest, FirstEventAlwaysReconfiguresLaterOnlyOnChange) {
  Start();  // nothing applied yet: nothing happens
  EXPECT_TRUE(Messages().empty());
  Apply(false);
  Apply(false);
  EXPECT_EQ(Messages(), std::vector<std::string>{kDisabledLine});
  EXPECT_FALSE(service_.HasProviders());
  EXPECT_FALSE(toggle_.Enabled());
  EXPECT_TRUE(journal_.events.empty());
}

TEST_F(TelemetryPipelineServiceTest, OnOffOnBuildsTwiceAndReleasesOnce) {
  Start();
  Apply(true);
  EXPECT_TRUE(toggle_.Enabled());
  Apply(true);
  Apply(false);
  EXPECT_FALSE(toggle_.Enabled());
  Apply(true);
  EXPECT_EQ(Messages(), (std::vector<std::string>{kEnabledLine, kDisabledLine, kEnabledLine}));
  // Teardown shuts the tracer down before the meter, and enabling again builds a fresh pair.
  EXPECT_EQ(journal_.events, (std::vector<std::string>{"tracer", "meter", "shutdown tracer",
                                                       "shutdown meter", "tracer", "meter"}));
  ASSERT_EQ(journal_.settings.size(), 2u);
  const ForwardingSettings& settings = journal_.settings[0];
  EXPECT_EQ(settings.trace_endpoint.ToString(), "https://ctl.example/api/worker/otlp/v1/traces");
  EXPECT_EQ(settings.metric_endpoint.ToString(), "https://ctl.example/api/worker/otlp/v1/metrics");
  // The service name comes from region_code "eu-1" and the instance id from worker_name.
  EXPECT_EQ(settings.service_name, "tallwick-worker-eu-1");
  EXPECT_EQ(settings.instance_id, "worker-7");
  // Stopping releases the providers in the same tracer-then-meter order.
  Stop();
  EXPECT_FALSE(service_.HasProviders());
  EXPECT_EQ(journal_.events.back(), "shutdown meter");
  // Stopped: no further event reaches the service, and the toggle keeps its last value.
  Apply(false);
  EXPECT_TRUE(toggle_.Enabled());
  EXPECT_EQ(Messages().size(), 3u);
}

// A bootstrap swapped in before Start is read at start rather than waiting for the next change.
TEST_F(TelemetryPipelineServiceTest, StartReadsTheBootstrapAlreadyApplied) {
  Apply(true);
  Start();
  EXPECT_TRUE(service_.HasProviders());
  EXPECT_EQ(Messages(), std::vector<std::string>{kEnabledLine});
}

TEST_F(TelemetryPipelineServiceTest, MissingTelemetrySettingsMeanOff) {
  Start();
  Apply(true);
  Apply(std::nullopt);
  EXPECT_FALSE(toggle_.Enabled());
  EXPECT_FALSE(service_.HasProviders());
  EXPECT_EQ(Messages().back(), kDisabledLine);
}

TEST_F(TelemetryPipelineServiceTest, AFailedReconfigurationIsLoggedAndRetriedWithTheSameSwitch) {
  Start();
  journal_.fail_meter = true;
  Apply(true);
  // What ran before the failure stands: the toggle is on and the tracer provider runs.
  EXPECT_TRUE(toggle_.Enabled());
  EXPECT_TRUE(service_.HasProviders());
  // The enabled line is not logged for the failed attempt; the single record is the warning
  // carrying the thrown exception.
  const auto records = logs_.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Message(),
            "Failed to reconfigure telemetry pipeline; previous state retained.");
  EXPECT_EQ(records[0]->Level(), platform::logging::LogLevel::Warning);
  ASSERT_EQ(records[0]->Exceptions().size(), 1u);
  // The same switch again: tried again, and the half-built provider is released first.
  journal_.fail_meter = false;
  // Unlike a repeated successful switch, a failed one is not remembered as applied. The same value
  // therefore triggers a rebuild, which first shuts down the leftover tracer.
  Apply(true);
  EXPECT_EQ(journal_.events,
            (std::vector<std::string>{"tracer", "shutdown tracer", "tracer", "meter"}));
  EXPECT_EQ(Messages().back(), kEnabledLine);
}

}  // namespace
}  // namespace tallwick::worker::observability
