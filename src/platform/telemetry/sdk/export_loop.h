#pragma once

// The thread on which a processor or reader runs its timer and its exports: one IoThread that
// runs a cycle (export what is pending) every interval, sooner when woken, at once for a flush,
// and one last time at shut-down. Every export is bounded by its time-out and by the shut-down
// deadline; an export that outlives them is cancelled and no longer waited for, so neither a
// flush nor a shut-down hangs on an exporter that does.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/async/cancellation.h"
#include "platform/telemetry/exporter.h"

namespace tallwick::platform::telemetry::sdk {

class ExportLoop {
 public:
  // One export call: starts the exporter on the loop's thread. What it refers to must stay
  // valid until the returned awaitable completes, also when the loop stops waiting for it.
  using ExportCall = std::function<boost::asio::awaitable<ExportResult>(async::CancellationToken)>;
  // Exports what is pending (through Export); true when every export succeeded. `everything`
  // is set for a flush and the last cycle: nothing pending may be left behind.
  using Cycle = std::function<boost::asio::awaitable<bool>(bool everything)>;
  // Whether a cycle should run now instead of after the interval (a full batch is waiting).
  using Ready = std::function<bool()>;

  ExportLoop(std::string thread_name, std::chrono::milliseconds interval, Cycle cycle, Ready ready);
  ExportLoop(const ExportLoop&) = delete;
  ExportLoop& operator=(const ExportLoop&) = delete;
  // Stops and joins the thread; an abandoned export is destroyed with it.
  ~ExportLoop();

  // Asks for a cycle now when `ready` says so. Any thread; takes no lock of the loop's and posts
  // at most once until the loop has seen the request.
  void Wake() noexcept;
  // Runs a cycle now and waits up to `timeout` for it. False when it failed, took longer, or the
  // loop has shut down. Any thread except the loop's own.
  bool Flush(std::chrono::milliseconds timeout);
  // Runs a last cycle, bounded by `timeout`, then stops the thread. Returns within `timeout`
  // and a tenth of a second (the loop's time to cancel a late export); true when the last cycle
  // completed and succeeded. Later calls return false.
  bool Shutdown(std::chrono::milliseconds timeout);
  bool IsShutDown() const noexcept;

  // On the loop's thread, inside a cycle: runs one export, bounded by `timeout` and the
  // shut-down deadline. True when it completed with success in time.
  boost::asio::awaitable<bool> Export(ExportCall call, std::chrono::milliseconds timeout);
  // On the loop's thread: whether the shut-down deadline has passed (the cycle should stop).
  bool DeadlinePassed() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallwick::platform::telemetry::sdk
