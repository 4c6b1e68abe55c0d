/*
 * Keeps, per execution context, the HTTP/2 connections grouped by upstream address and handler
 * object, plus a marker timer while a connect for that key runs. A caller asks Find for a
 * connection that can take a stream; if there is none, it either awaits WaitForConnectAsync when
 * IsConnecting says another connect is running, or holds a ConnectGuard while connecting and then
 * calls Add. Add hooks each connection's close callback to Forget, which removes it from its list.
 * An entry is erased only once it has no connections and no connect marker. shutdown empties the
 * map and closes what it held.
 */
#include "platform/http/client/http2_connection_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string_view>

#include "platform/core/errors.h"

namespace tallwick::platform::http::client {

namespace asio = boost::asio;

Http2ConnectionPool& Http2ConnectionPool::For(const asio::any_io_executor& executor) {
  // Finds the service on the executor's execution context, creating it on first use, so each
  // context has its own pool.
  return asio::use_service<Http2ConnectionPool>(asio::query(executor, asio::execution::context));
}

std::size_t Http2ConnectionPool::KeyHash::operator()(const Key& pool_key) const noexcept {
  std::size_t hash = std::hash<std::string_view>{}(pool_key.address.host);
  hash = hash * 31 + static_cast<std::size_t>(pool_key.address.port);
  hash = hash * 31 + static_cast<std::size_t>(pool_key.address.tls);
  // The handler is hashed by address, not by value, so two handler objects with equal settings
  // never share connections.
  return hash * 31 + std::hash<const void*>{}(pool_key.handler);
}

std::shared_ptr<Http2ClientConnection> Http2ConnectionPool::Find(const UpstreamAddress& address,
                                                                 const HttpClientHandler& handler) {
  const auto found = entries_.find(Key{address, &handler});
  if (found == entries_.end()) return nullptr;
  // One clock reading serves every connection of the key.
  const auto now = Http2ClientConnection::Clock::now();
  for (const auto& connection : found->second.connections) {
    // The first connection in list order that accepts a stream now wins. Connections that cannot
    // take one stay in the list, since only their close callback removes them.
    if (connection->CanOpenStream(now)) return connection;
  }
  return nullptr;
}

std::shared_ptr<Http2ClientConnection> Http2ConnectionPool::Add(
    const UpstreamAddress& address, const HttpClientHandler& handler,
    std::unique_ptr<UpstreamConnection> connection) {
  Key pool_key{address, &handler};
  // The key is captured by value because the caller's address may not outlive the connection.
  auto on_closed = [this, pool_key](Http2ClientConnection& closed) { Forget(pool_key, closed); };
  auto added = std::make_shared<Http2ClientConnection>(std::move(connection), std::move(on_closed));
  // operator[] creates the entry if absent, or reuses the one a ConnectGuard already made for this
  // key.
  entries_[pool_key].connections.push_back(added);
  added->Start();
  return added;
}

void Http2ConnectionPool::Forget(const Key& pool_key, const Http2ClientConnection& connection) {
  const auto found = entries_.find(pool_key);
  if (found == entries_.end()) return;
  auto& list = found->second.connections;
  // Matched by object address, since the close callback passes the connection by reference.
  std::erase_if(list, [&](const auto& held) { return held.get() == &connection; });
  // The entry stays while a ConnectGuard still marks a connect, even with no connections left.
  EraseIfEmpty(pool_key);
}

void Http2ConnectionPool::EraseIfEmpty(const Key& pool_key) {
  const auto found = entries_.find(pool_key);
  if (found != entries_.end() && found->second.connections.empty() && !found->second.connecting) {
    entries_.erase(found);
  }
}

Http2ConnectionPool::ConnectGuard::ConnectGuard(Http2ConnectionPool& pool,
                                                const asio::any_io_executor& executor,
                                                const UpstreamAddress& address,
                                                const HttpClientHandler& handler)
    : pool_(pool), address_(address), handler_(handler) {
  // A timer due at time_point::max never fires by itself, so it completes only when the destructor
  // cancels it. That wakes every coroutine in WaitForConnectAsync at once.
  pool.entries_[Key{address, &handler}].connecting =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
}

// Runs on every exit from the connect scope, including a throwing connect, so waiters are woken
// either way.
Http2ConnectionPool::ConnectGuard::~ConnectGuard() {
  const Key pool_key{address_, &handler_};
  const auto found = pool_.entries_.find(pool_key);
  // The entry may already be gone if shutdown emptied the map.
  if (found == pool_.entries_.end()) return;
  if (found->second.connecting) {
    found->second.connecting->cancel();
    found->second.connecting.reset();
  }
  pool_.EraseIfEmpty(pool_key);
}

bool Http2ConnectionPool::IsConnecting(const UpstreamAddress& address,
                                       const HttpClientHandler& handler) const {
  const auto found = entries_.find(Key{address, &handler});
  return found != entries_.end() && found->second.connecting != nullptr;
}

asio::awaitable<void> Http2ConnectionPool::WaitForConnectAsync(const UpstreamAddress& address,
                                                               const HttpClientHandler& handler) {
  const auto found = entries_.find(Key{address, &handler});
  if (found == entries_.end() || !found->second.connecting) co_return;
  // The shared_ptr is copied so the timer outlives the guard resetting it and the entry being
  // erased.
  const std::shared_ptr<asio::steady_timer> connecting = found->second.connecting;
  // as_tuple turns the cancel's operation_aborted into a value instead of an exception.
  co_await connecting->async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer completes the same way whether the guard ended or this coroutine was cancelled, so
  // the coroutine's own cancellation state is checked separately.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw OperationCanceledError("The wait for a connection was canceled.");
  }
}

std::size_t Http2ConnectionPool::ConnectionCount() const noexcept {
  std::size_t count = 0;
  for (const auto& [pool_key, entry] : entries_)
    count += entry.connections.size();
  return count;
}

void Http2ConnectionPool::shutdown() {
  // The map is moved out first, so a close callback that runs Forget during Close finds nothing in
  // entries_ while this loop walks the moved-out copy.
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& [pool_key, entry] : entries) {
    for (const auto& connection : entry.connections)
      connection->Close();
  }
}

}  // namespace tallwick::platform::http::client
