#pragma once

// One thread that runs one io_context: the unit of the thread-per-core data plane and of the
// control plane. The header keeps Asio out; callers that post work include Asio themselves.
//
// Only the thread itself may start, cancel or close operations on the sockets and descriptors of
// its context (the reactor does not lock them); other threads post work to it (asio::post). I/O
// objects may be created and assigned from other threads before Start.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace tallwick::platform::async {

struct IoThreadOptions {
  // Shown by ps/top (at most 15 characters are kept).
  std::string name = "io";
  // Pins the thread to this CPU when set.
  std::optional<int> cpu;
  // Receives an exception that escaped a handler; the thread then goes on running its context.
  // Without one, the exception's message goes to stderr.
  std::function<void(std::exception_ptr)> on_unhandled_exception;
};

class IoThread {
 public:
  explicit IoThread(IoThreadOptions options = {});
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  // Stops and joins.
  ~IoThread();

  // The context is usable (to post work or create I/O objects) before Start and after Join.
  boost::asio::io_context& Context() noexcept;

  // Starts the thread; it runs the context, idle or not, until Stop. Starting twice throws
  // InvalidOperationError.
  void Start();
  // Makes the context return from run; handlers that have not run yet stay queued and are
  // destroyed with the context. Safe from any thread, also from the thread itself.
  void Stop() noexcept;
  // Waits for the thread to end (after Stop). Does nothing when not started or already joined,
  // or when called from the thread itself.
  void Join();

  // The thread's id while it runs, else a default id.
  std::thread::id Id() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallwick::platform::async
