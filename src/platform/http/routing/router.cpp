/*
 * Each router takes a process-wide id from a counter. Route calls ThreadTable, which finds this
 * router's slot in a small thread_local cache and, when the source's version has changed, fetches
 * the table from CurrentTable, which compiles it under compile_mutex_. The slot's owner is an
 * aliasing pointer over a holder made for that slot, so copying it touches only the holder's
 * count. Route passes that owner to the context only when an endpoint matched.
 */
#include "platform/http/routing/router.h"

#include <array>
#include <atomic>

#include "platform/core/errors.h"

namespace tallwick::platform::http {
namespace {

std::uint64_t NextRouterId() noexcept {
  // Ids start at 1; cache slots with router 0 are empty, and no router matches them.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// What one thread last used of a router.
struct ThreadCacheEntry {
  std::uint64_t router = 0;
  std::uint64_t version = 0;
  const EndpointTable* table = nullptr;
  // Owns a reference to the shared table; copies of it only touch this thread's counter.
  std::shared_ptr<const void> owner;
};

// A few routers per thread (usually one); the oldest entry makes room.
constexpr std::size_t kCacheEntries = 4;

struct ThreadCache {
  std::array<ThreadCacheEntry, kCacheEntries> entries;
  std::size_t next_victim = 0;
};

}  // namespace

Router::Router(std::shared_ptr<EndpointDataSource> source)
    : source_(std::move(source)), id_(NextRouterId()) {
  if (!source_) throw ArgumentError("source", "The router needs an endpoint data source.");
}

std::shared_ptr<const EndpointTable> Router::CurrentTable() const {
  const std::uint64_t version = source_->Version();
  std::lock_guard lock(compile_mutex_);
  // Compiles only when the version moved; callers on the same version share one table.
  if (!compiled_ || compiled_version_ != version) {
    compiled_ = std::make_shared<const EndpointTable>(*source_->Endpoints());
    compiled_version_ = version;
  }
  return compiled_;
}

const EndpointTable& Router::ThreadTable(std::shared_ptr<const void>& owner) const {
  static thread_local ThreadCache cache;
  const std::uint64_t version = source_->Version();
  ThreadCacheEntry* entry = nullptr;
  for (ThreadCacheEntry& candidate : cache.entries) {
    // A router has at most one slot per thread, since a new slot is taken only when this scan
    // finds none.
    if (candidate.router == id_) entry = &candidate;
  }
  if (entry == nullptr) {
    // Eviction goes round the four slots in turn. Resetting the slot drops the evicted router's
    // reference to its table.
    entry = &cache.entries[cache.next_victim];
    cache.next_victim = (cache.next_victim + 1) % kCacheEntries;
    *entry = ThreadCacheEntry{};
    entry->router = id_;
  }
  if (entry->table == nullptr || entry->version != version) {
    std::shared_ptr<const EndpointTable> shared = CurrentTable();
    // The holder keeps the shared table alive. The aliasing pointer built from it points at the
    // table but counts on the holder's control block, which this thread's slot created.
    auto holder = std::make_shared<const std::shared_ptr<const EndpointTable>>(shared);
    entry->table = shared.get();
    entry->owner = std::shared_ptr<const void>(holder, shared.get());
    entry->version = version;
  }
  owner = entry->owner;
  return *entry->table;
}

void Router::Route(HttpContext& context) const {
  std::shared_ptr<const void> owner;
  const EndpointTable& table = ThreadTable(owner);
  const HttpRequest& request = context.Request();
  const Endpoint* endpoint =
      table.Match(request.method, request.authority, request.path, &context.Values());
  context.SetEndpoint(endpoint);
  // Only a matched endpoint points into the table, so only then must the context keep the table
  // alive.
  if (endpoint != nullptr) context.SetEndpointOwner(std::move(owner));
}

}  // namespace tallwick::platform::http
