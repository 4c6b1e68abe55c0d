// Costs of a log call: below the minimum level, rendering alone, and through the asynchronous
// console sink writing to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/logging/console_sink.h"
#include "platform/logging/logger_factory.h"

namespace tallwick::platform::logging {
namespace {

constexpr std::string_view kCategory = "Tallwick.Worker.Observability.AccessLogMiddleware";

// A factory whose one sink is a console sink writing to /dev/null.
class NullConsole {
 public:
  explicit NullConsole(LogLevelRules rules = {}) : factory_(std::move(rules)) {
    fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    sink_ = std::make_shared<ConsoleSink>(std::make_unique<FdLogOutput>(fd_));
    factory_.AddSink(sink_);
  }
  ~NullConsole() {
    factory_.Shutdown();
    ::close(fd_);
  }
  NullConsole(const NullConsole&) = delete;
  NullConsole& operator=(const NullConsole&) = delete;

  Logger CreateLogger() { return factory_.CreateLogger(kCategory); }
  ConsoleSink& Sink() { return *sink_; }

 private:
  int fd_ = -1;
  LoggerFactory factory_;
  std::shared_ptr<ConsoleSink> sink_;
};

void BM_DisabledLevel(benchmark::State& state) {
  NullConsole console({{"Default", LogLevel::Warning}});
  const Logger logger = console.CreateLogger();
  const std::string path = "/api/orders/42";
  for (auto _ : state) {
    logger.LogInformation("tallwick.access {Method} {Path}", "GET", path);
  }
}
BENCHMARK(BM_DisabledLevel);

void BM_RenderTwoPlaceholders(benchmark::State& state) {
  const std::string path = "/api/orders/42";
  for (auto _ : state) {
    auto record = MakeLogRecord(LogRecordHeader{{}, LogLevel::Information, kCategory, {}},
                                "tallwick.access {Method} {Path}", "GET", path);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_RenderTwoPlaceholders);

// The calling thread's cost: render and enqueue. When callers outrun the writer the queue fills
// and records are dropped; the counter shows how many.
std::unique_ptr<NullConsole> shared_console;  // made and torn down around each run

void BM_EnabledTwoPlaceholders(benchmark::State& state) {
  const Logger logger = shared_console->CreateLogger();
  const std::string path = "/api/orders/42";
  for (auto _ : state) {
    logger.LogInformation("tallwick.access {Method} {Path}", "GET", path);
  }
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(shared_console->Sink().DroppedCount());
  }
}
BENCHMARK(BM_EnabledTwoPlaceholders)
    ->Setup([](const benchmark::State&) { shared_console = std::make_unique<NullConsole>(); })
    ->Teardown([](const benchmark::State&) { shared_console.reset(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// Sustained throughput: each iteration logs a burst and waits until it has been written, so the
// writer thread's formatting and write(2) are part of the time.
void BM_SustainedAccessLine(benchmark::State& state) {
  NullConsole console;
  const Logger logger = console.CreateLogger();
  constexpr int kBurst = 1000;
  const std::string path = "/api/orders/42";
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      logger.LogInformation(
          "tallwick.access {Method} {Path}{Query} -> {StatusCode} in {DurationMs:F2}ms", "GET",
          path, "?page=2", 200, 1.2345);
    }
    console.Sink().Flush();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["dropped"] = static_cast<double>(console.Sink().DroppedCount());
}
BENCHMARK(BM_SustainedAccessLine)->UseRealTime();

}  // namespace
}  // namespace tallwick::platform::logging

BENCHMARK_MAIN();
