#pragma once

// Lets a long wait (the idle watch of a pooled connection, the pool's sweep timer) sit on an
// io_context without counting as its work, so that run() returns once everything else is done,
// as if the pool held nothing. Asio counts every pending operation as work: the waiter gives that
// unit back right after starting the operation and takes one again first thing in its handler
// (the scheduler releases one after every handler). Internal to the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace tallwick::platform::http::client {

class UncountedWork {
 public:
  // Does nothing unless `executor` is an io_context's own executor.
  explicit UncountedWork(const boost::asio::any_io_executor& executor) {
    if (const auto* context = executor.target<boost::asio::io_context::executor_type>()) {
      context_.emplace(*context);
    }
  }
  // Right after the operation started.
  void Release() const noexcept {
    if (context_) context_->on_work_finished();
  }
  // First thing in the operation's handler.
  void Reacquire() const noexcept {
    if (context_) context_->on_work_started();
  }

 private:
  std::optional<boost::asio::io_context::executor_type> context_;
};

}  // namespace tallwick::platform::http::client
