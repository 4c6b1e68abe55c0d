#include "platform/telemetry/sdk/batch_export_processor.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include "platform/telemetry/sdk/bounded_queue.h"
#include "platform/telemetry/sdk/export_loop.h"

namespace tallwick::platform::telemetry::sdk {

template <typename Data>
struct BatchExportProcessor<Data>::Impl {
  Impl(std::unique_ptr<Exporter<Data>> exporter_, Resource resource_, BatchExportOptions options_,
       std::string thread_name)
      : exporter(std::move(exporter_)),
        resource(std::move(resource_)),
        options(ClampOptions(options_)),
        queue(options.max_queue_size),
        loop(
            std::move(thread_name), options.scheduled_delay,
            [this](bool everything) { return Drain(everything); },
            [this] { return queue.Size() >= options.max_export_batch_size; }) {}

  static BatchExportOptions ClampOptions(BatchExportOptions given) {
    given.max_queue_size = std::max<std::size_t>(given.max_queue_size, 1);
    given.max_export_batch_size =
        std::clamp<std::size_t>(given.max_export_batch_size, 1, given.max_queue_size);
    return given;
  }

  // Exports a batch, and more while full batches wait; with `everything`, until the queue is
  // empty. A partial batch otherwise waits for the next scheduled delay. The shut-down deadline
  // ends it early.
  boost::asio::awaitable<bool> Drain(bool everything) {
    bool ok = true;
    for (bool first = true; !loop.DeadlinePassed(); first = false) {
      if (!first && !everything && queue.Size() < options.max_export_batch_size) break;
      // The vector of the previous batch, when its export let go of it.
      std::shared_ptr<std::vector<Data>> batch =
          spare_batch ? std::move(spare_batch) : std::make_shared<std::vector<Data>>();
      batch->reserve(options.max_export_batch_size);
      std::vector<Data>& items = *batch;
      // Reserved: the item's move cannot throw.
      const auto take = [&items](Data&& item) noexcept { items.push_back(std::move(item)); };
      while (items.size() < options.max_export_batch_size && queue.TryPop(take)) {
      }
      if (items.empty()) {
        spare_batch = std::move(batch);
        break;
      }
      Exporter<Data>* target = exporter.get();
      const Resource* described = &resource;
      // Built before the co_await: g++ 12 destroys temporaries that share its full-expression
      // twice.
      ExportLoop::ExportCall call = [target, described, batch](async::CancellationToken cancel) {
        return target->ExportAsync(*described, std::span<const Data>(*batch), std::move(cancel));
      };
      auto exporting = loop.Export(std::move(call), options.export_timeout);
      const bool exported = co_await std::move(exporting);
      ok = exported && ok;
      // An export the loop stopped waiting for may still read its batch.
      if (batch.use_count() == 1) {
        batch->clear();
        spare_batch = std::move(batch);
      }
    }
    co_return ok;
  }

  // Declared before the loop: an export the loop abandoned may still use them until the loop's
  // thread and context are gone.
  const std::unique_ptr<Exporter<Data>> exporter;
  const Resource resource;
  const BatchExportOptions options;
  BoundedQueue<Data> queue;
  // Only the export thread's cycle touches it.
  std::shared_ptr<std::vector<Data>> spare_batch;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> exporter_shut_down{false};
  ExportLoop loop;
};

template <typename Data>
BatchExportProcessor<Data>::BatchExportProcessor(std::unique_ptr<Exporter<Data>> exporter,
                                                 Resource resource, BatchExportOptions options,
                                                 std::string thread_name)
    : impl_(std::make_unique<Impl>(std::move(exporter), std::move(resource), options,
                                   std::move(thread_name))) {}

template <typename Data>
BatchExportProcessor<Data>::~BatchExportProcessor() {
  Shutdown(impl_->options.export_timeout);
}

template <typename Data>
void BatchExportProcessor<Data>::OnEnd(Data data) {
  Impl& impl = *impl_;
  if (impl.loop.IsShutDown()) return;
  if (!impl.queue.TryPush(data)) {
    impl.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (impl.queue.Size() >= impl.options.max_export_batch_size) impl.loop.Wake();
}

template <typename Data>
bool BatchExportProcessor<Data>::ForceFlush(std::chrono::milliseconds timeout) {
  return impl_->loop.Flush(timeout);
}

template <typename Data>
bool BatchExportProcessor<Data>::Shutdown(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  const bool ok = impl.loop.Shutdown(timeout);
  if (!impl.exporter_shut_down.exchange(true)) impl.exporter->Shutdown();
  return ok;
}

template <typename Data>
std::uint64_t BatchExportProcessor<Data>::DroppedCount() const noexcept {
  return impl_->dropped.load(std::memory_order_relaxed);
}

template class BatchExportProcessor<SpanData>;
template class BatchExportProcessor<LogRecordData>;

}  // namespace tallwick::platform::telemetry::sdk
