#pragma once

// Idle upstream connections of one I/O thread, keyed by (scheme, host, port, handler). A service
// of the thread's io_context: used from that thread only, so it takes no lock of its own, and its
// connections are closed when the context shuts down, never after.
//
// Idle connections are watched for the peer's close (or any byte it sends) and dropped at once, so
// closed connections do not linger in CLOSE-WAIT until the next request. Starting a watch costs a
// system call (the reactor tries the peek at once after a response), so it is not started as a
// connection comes back (a busy connection comes and goes many times a second) but by a sweep every
// half second, for the connections that have idled since the previous one; the sweep's timer runs
// only while some idle connection is unwatched. Internal to the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/http/client/upstream_connection.h"

namespace tallwick::platform::http::client {

class ConnectionPool final : public boost::asio::execution_context::service,
                             private IdleWatchListener {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ConnectionPool(boost::asio::execution_context& context) : service(context) {}

  // The pool of the executor's context.
  static ConnectionPool& For(const boost::asio::any_io_executor& executor);

  // An idle connection to `address` made by `handler` that may still be used, or null. Drops
  // the ones past their lifetime or idle time-out and those the peer closed.
  std::unique_ptr<UpstreamConnection> Take(const UpstreamAddress& address,
                                           const HttpClientHandler& handler);
  // Keeps a connection whose last exchange ended cleanly, unless it is past its lifetime or the
  // key already holds the most idle connections allowed, and watches it while it idles.
  void Return(const UpstreamAddress& address, const HttpClientHandler& handler,
              std::unique_ptr<UpstreamConnection> connection);

  std::size_t IdleCount() const noexcept;
  bool HasIdle(const UpstreamAddress& address, const HttpClientHandler& handler) const {
    const auto found = idle_.find(Key{address, &handler});
    return found != idle_.end() && !found->second.empty();
  }

 private:
  void shutdown() override {
    sweep_timer_.reset();
    idle_.clear();
  }
  // Starts the sweep unless it is pending.
  void ScheduleSweep(const boost::asio::any_io_executor& executor);
  // Watches the connections that have idled for a sweep interval; schedules the next sweep while
  // younger ones are left unwatched.
  void Sweep();
  // The watch of the idle connection with this ticket saw the peer close it or send something.
  void OnIdleConnectionEvent(std::uint64_t ticket) noexcept override;

  struct Key {
    UpstreamAddress address;
    const HttpClientHandler* handler;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Idle {
    std::unique_ptr<UpstreamConnection> connection;
    std::chrono::steady_clock::time_point since;
    std::uint64_t ticket;  // names this stay in the pool to its watch
    bool watched = false;
  };

  // A key's list stays when it runs empty (the next Return refills it without allocating); empty
  // lists are swept now and then, so keys of handlers that are gone do not pile up.
  std::unordered_map<Key, std::deque<Idle>, KeyHash> idle_;
  std::size_t returns_since_sweep_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::optional<boost::asio::steady_timer> sweep_timer_;
  bool sweep_pending_ = false;
};

}  // namespace tallwick::platform::http::client
