#include "platform/http/client/connection_pool.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <functional>
#include <string_view>

#include "platform/http/client/uncounted_work.h"

namespace tallwick::platform::http::client {
namespace {

constexpr std::chrono::seconds kCheckPeerAfter{1};
// How often idle connections that came back since the last sweep start being watched.
constexpr std::chrono::milliseconds kSweepInterval{500};

}  // namespace

ConnectionPool& ConnectionPool::For(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<ConnectionPool>(
      boost::asio::query(executor, boost::asio::execution::context));
}

std::size_t ConnectionPool::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t hash = std::hash<std::string_view>{}(key.address.host);
  hash = hash * 31 + static_cast<std::size_t>(key.address.port);
  hash = hash * 31 + static_cast<std::size_t>(key.address.tls);
  return hash * 31 + std::hash<const void*>{}(key.handler);
}

std::unique_ptr<UpstreamConnection> ConnectionPool::Take(const UpstreamAddress& address,
                                                         const HttpClientHandler& handler) {
  const auto found = idle_.find(Key{address, &handler});
  if (found == idle_.end()) return nullptr;
  const HttpClientHandlerSettings& settings = handler.Settings();
  const auto now = std::chrono::steady_clock::now();
  std::deque<Idle>& list = found->second;
  std::unique_ptr<UpstreamConnection> usable;
  // The most recently returned connection first: the likeliest to be still open.
  while (!list.empty() && !usable) {
    Idle idle = std::move(list.back());
    list.pop_back();
    if (now - idle.connection->created >= settings.pooled_connection_lifetime) continue;
    if (now - idle.since >= settings.pooled_connection_idle_timeout) continue;
    // A connection back for less than a second is taken without asking the kernel whether the
    // peer closed it (a system call per request); a request that meets a connection closed in
    // that moment is retried on a new one where that is safe.
    if (now - idle.since >= kCheckPeerAfter && !idle.connection->LooksIdleAndOpen()) continue;
    usable = std::move(idle.connection);
    if (idle.watched) usable->transport->StopWatchingIdle();
  }
  return usable;
}

void ConnectionPool::ScheduleSweep(const boost::asio::any_io_executor& executor) {
  if (sweep_pending_) return;
  if (!sweep_timer_) sweep_timer_.emplace(executor);
  sweep_pending_ = true;
  sweep_timer_->expires_after(kSweepInterval);
  const UncountedWork uncounted(executor);
  sweep_timer_->async_wait([this, uncounted](const boost::system::error_code& error) {
    uncounted.Reacquire();
    if (error == boost::asio::error::operation_aborted) return;  // the pool shuts down
    sweep_pending_ = false;
    Sweep();
  });
  uncounted.Release();
}

void ConnectionPool::Sweep() {
  const auto ripe = std::chrono::steady_clock::now() - kSweepInterval;
  bool unwatched_left = false;
  for (auto& [pool_key, list] : idle_) {
    for (Idle& idle : list) {
      if (idle.watched) continue;
      if (idle.since > ripe) {
        unwatched_left = true;
        continue;
      }
      idle.watched = true;
      idle.connection->transport->WatchIdle(*this, idle.ticket);
    }
  }
  if (unwatched_left) ScheduleSweep(sweep_timer_->get_executor());
}

void ConnectionPool::OnIdleConnectionEvent(std::uint64_t ticket) noexcept {
  // Rare (a peer closing an idle connection), so a scan instead of an index kept per request.
  for (auto& [pool_key, list] : idle_) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const Idle& idle) { return idle.ticket == ticket; });
    if (found != list.end()) {
      list.erase(found);  // closes the connection
      return;
    }
  }
  // Taken or dropped before its watch's news came in.
}

void ConnectionPool::Return(const UpstreamAddress& address, const HttpClientHandler& handler,
                            std::unique_ptr<UpstreamConnection> connection) {
  constexpr std::size_t kSweepEvery = 4096;
  if (++returns_since_sweep_ >= kSweepEvery) {
    returns_since_sweep_ = 0;
    std::erase_if(idle_, [](const auto& entry) { return entry.second.empty(); });
  }
  const HttpClientHandlerSettings& settings = handler.Settings();
  const auto now = std::chrono::steady_clock::now();
  if (now - connection->created >= settings.pooled_connection_lifetime) return;
  std::deque<Idle>& list = idle_[Key{address, &handler}];
  if (list.size() >= settings.max_idle_connections_per_server) {
    list.pop_front();  // the oldest goes
  }
  if (settings.max_idle_connections_per_server == 0) return;
  list.push_back(Idle{std::move(connection), now, ++next_ticket_});
  if (!sweep_pending_) ScheduleSweep(list.back().connection->transport->Executor());
}

std::size_t ConnectionPool::IdleCount() const noexcept {
  std::size_t count = 0;
  for (const auto& [pool_key, list] : idle_)
    count += list.size();
  return count;
}

}  // namespace tallwick::platform::http::client
