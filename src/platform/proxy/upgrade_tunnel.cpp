/*
 * Runs the tunnel as three coroutines over one TunnelState in the caller's frame: a pump per
 * direction, each with its own relay buffer, and a watcher polling that state on a timer.
 * Whichever finishes first, both pumps or the watcher, ends the wait and the other is cancelled;
 * the result is false once a pump failed or the watcher closed an idle tunnel.
 */
#include "platform/proxy/upgrade_tunnel.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>

#include "platform/proxy/relay_buffer.h"

namespace tallwick::platform::proxy {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct TunnelState {
  Clock::time_point last_activity = Clock::now();
  int open_directions = 2;
  bool failed = false;
};

// Copies one direction until its sender ends it, then half-closes the receiving side.
asio::awaitable<void> PumpAsync(http::ByteTransport& from, http::ByteTransport& to,
                                TunnelState& state) {
  RelayBuffer buffer;
  try {
    for (;;) {
      const std::size_t n = co_await from.ReadSomeAsync(buffer.Span());
      // A zero-byte read is the sender's end of stream; it does not count as activity.
      if (n == 0) break;
      state.last_activity = Clock::now();
      co_await to.WriteAsync(std::span<const char>(buffer.Data(), n));
    }
    co_await to.ShutdownSendAsync();
  } catch (const std::exception&) {
    state.failed = true;
  }
  --state.open_directions;
}

// Closes both sides once the tunnel failed or stayed idle for too long; ends with the tunnel.
asio::awaitable<void> WatchAsync(http::ByteTransport& client, http::ByteTransport& upstream,
                                 TunnelState& state,
                                 std::optional<std::chrono::milliseconds> idle_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The watcher wakes at most a second apart, sooner for a shorter limit: a 250 ms limit checks
  // every 250 ms, a 5 s limit every 1000 ms, so idleness is caught up to one period late.
  const auto period = idle_timeout ? std::min<std::chrono::milliseconds>(
                                         *idle_timeout, std::chrono::milliseconds(1000))
                                   : std::chrono::milliseconds(1000);
  while (state.open_directions > 0) {
    if (state.failed || (idle_timeout && Clock::now() - state.last_activity >= *idle_timeout)) {
      state.failed = true;
      client.Close();
      upstream.Close();
      co_return;
    }
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<bool> RunUpgradeTunnelAsync(http::ByteTransport& client,
                                            http::ByteTransport& upstream,
                                            std::optional<std::chrono::milliseconds> idle_timeout) {
  using namespace asio::experimental::awaitable_operators;
  TunnelState state;
  auto upstream_to_client = PumpAsync(upstream, client, state);
  auto client_to_upstream = PumpAsync(client, upstream, state);
  // Each pump catches its own errors, so one failing direction leaves the other running until the
  // watcher's next check closes both.
  auto pumps = std::move(client_to_upstream) && std::move(upstream_to_client);
  auto watch = WatchAsync(client, upstream, state, idle_timeout);
  // The watcher only ends early to close both sides, which ends the pumps too.
  co_await (std::move(pumps) || std::move(watch));
  // Covers both pumps finishing, one with an error, before the watcher's next check, when nothing
  // has closed the transports yet.
  if (state.failed) {
    client.Close();
    upstream.Close();
  }
  co_return !state.failed;
}

}  // namespace tallwick::platform::proxy
