#pragma once

// Idle upstream connections of one I/O thread, keyed by (scheme, host, port, handler). Used from
// its thread only, so it takes no lock. Internal to the client.

#include <chrono>
#include <deque>
#include <memory>
#include <unordered_map>

#include "platform/http/client/upstream_connection.h"

namespace tallwick::platform::http::client {

class ConnectionPool {
 public:
  // The pool of the calling thread.
  static ConnectionPool& ForThisThread();

  // An idle connection to `address` made by `handler` that may still be used, or null. Drops
  // the ones past their lifetime or idle time-out and those the peer closed.
  std::unique_ptr<UpstreamConnection> Take(const UpstreamAddress& address,
                                           const HttpClientHandler& handler);
  // Keeps a connection whose last exchange ended cleanly, unless it is past its lifetime or the
  // key already holds the most idle connections allowed.
  void Return(const UpstreamAddress& address, const HttpClientHandler& handler,
              std::unique_ptr<UpstreamConnection> connection);

  std::size_t IdleCount() const noexcept;

 private:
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
  };

  std::unordered_map<Key, std::deque<Idle>, KeyHash> idle_;
};

}  // namespace tallwick::platform::http::client
