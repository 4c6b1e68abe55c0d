#pragma once

// One timer per connection that enforces its deadlines: the current phase (TLS handshake, request
// headers, keep-alive idle, closing), and the minimum data rates of reading and writing. Setting a
// deadline costs a few stores; the timer is only re-armed when a deadline moves earlier than the
// one it waits for, and otherwise re-arms itself lazily when it fires.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tallwick::platform::http {

enum class DeadlineKind : std::uint8_t { Phase, Read, Write };

class DeadlineListener {
 public:
  // Called on the connection's thread when a deadline has passed; the deadline is then cleared.
  virtual void OnDeadlinePassed(DeadlineKind kind) noexcept = 0;

 protected:
  virtual ~DeadlineListener() = default;
};

class DeadlineWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineWatchdog(const boost::asio::any_io_executor& executor, DeadlineListener& listener);
  DeadlineWatchdog(const DeadlineWatchdog&) = delete;
  DeadlineWatchdog& operator=(const DeadlineWatchdog&) = delete;
  ~DeadlineWatchdog();

  void Set(DeadlineKind kind, Clock::time_point deadline);
  void Clear(DeadlineKind kind) noexcept;
  void ClearAll() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallwick::platform::http
