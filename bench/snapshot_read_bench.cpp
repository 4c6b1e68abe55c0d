// Reading a published snapshot from many threads: a std::atomic<std::shared_ptr> load (a lock bit
// and the object's shared reference count in libstdc++ 12) next to SnapshotCell::Read, and the
// worker's per-request site lookup built on it. Rates are totals over all threads (real time).

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/concurrency/snapshot_cell.h"
#include "worker/state/runtime_state.h"

namespace {

using tallwick::platform::concurrency::SnapshotCell;
namespace worker = tallwick::worker;

struct Payload {
  int generation = 1;
};

void AtomicSharedPtrLoad(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const Payload>> published{std::make_shared<const Payload>()};
  for (auto _ : state) {
    const std::shared_ptr<const Payload> snapshot = published.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(snapshot->generation);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AtomicSharedPtrLoad)->ThreadRange(1, 8)->UseRealTime();

void SnapshotCellRead(benchmark::State& state) {
  static SnapshotCell<const Payload> published{std::make_shared<const Payload>()};
  for (auto _ : state) {
    const std::shared_ptr<const Payload> snapshot = published.Read();
    benchmark::DoNotOptimize(snapshot->generation);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SnapshotCellRead)->ThreadRange(1, 8)->UseRealTime();

// 1,000 sites; every thread asks for the same one, as a benchmark client hammering one host does.
worker::state::RuntimeState& State() {
  static worker::state::RuntimeState state;
  static const bool filled = [] {
    worker::state::HostMapEntries<worker::state::SiteHostInfoPtr> sites;
    for (int i = 0; i < 1000; ++i) {
      sites.emplace("site" + std::to_string(i) + ".example",
                    std::make_shared<const worker::state::SiteHostInfo>(
                        "site" + std::to_string(i),
                        std::vector<std::shared_ptr<const worker::frontend::CompiledWafRule>>{},
                        tallwick::models::SiteFeatures::None, tallwick::platform::Guid::NewGuid()));
    }
    state.Swap(std::make_shared<const tallwick::models::WorkerBootstrapModel>(), {}, {},
               worker::state::HostMap<worker::state::SiteHostInfoPtr>(std::move(sites)));
    return true;
  }();
  (void)filled;
  return state;
}

void RuntimeStateGetSite(benchmark::State& state) {
  const worker::state::RuntimeState& runtime_state = State();
  const std::string_view host = "site500.example";
  for (auto _ : state) {
    const worker::state::SiteHostInfoPtr site = runtime_state.GetSite(host);
    benchmark::DoNotOptimize(site.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RuntimeStateGetSite)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
