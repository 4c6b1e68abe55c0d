#include "platform/concurrency/snapshot_cell.h"

#include <array>

namespace tallwick::platform::concurrency {
namespace {

std::atomic<std::uint64_t> last_version{0};

// The cells one thread reads (the worker's request path reads four); with more, the oldest entry
// makes room and its cell is fetched again under its mutex on its next read.
constexpr std::size_t kEntries = 8;

struct ThreadCache {
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache();

  std::array<detail::CachedSnapshot, kEntries> entries;
  std::size_t next_victim = 0;
  // The newest version at this thread's last release of stale snapshots.
  std::uint64_t released_at = 0;
};

// Set while and after the thread's cache is destroyed: a snapshot destroyed with it may read
// another cell, which then falls back to Load.
thread_local bool cache_gone = false;

ThreadCache::~ThreadCache() {
  cache_gone = true;
}

ThreadCache* Cache() noexcept {
  if (cache_gone) return nullptr;
  static thread_local ThreadCache cache;
  return &cache;
}

}  // namespace

namespace detail {

std::uint64_t NextVersion() noexcept {
  return last_version.fetch_add(1, std::memory_order_relaxed) + 1;
}

const CachedSnapshot* FindCached(std::uint64_t version) noexcept {
  ThreadCache* const cache = Cache();
  if (cache == nullptr) return nullptr;
  for (const CachedSnapshot& entry : cache->entries) {
    if (entry.version == version) return &entry;
  }
  return nullptr;
}

std::shared_ptr<const void> Remember(const void* cell, std::uint64_t version,
                                     std::shared_ptr<const void> snapshot) {
  ThreadCache* const cache = Cache();
  if (cache == nullptr) return nullptr;
  CachedSnapshot* entry = nullptr;
  for (CachedSnapshot& candidate : cache->entries) {
    if (candidate.cell == cell) entry = &candidate;
  }
  if (entry == nullptr) {
    entry = &cache->entries[cache->next_victim];
    cache->next_victim = (cache->next_victim + 1) % kEntries;
  }
  // The holder's own count is what this thread's readers copy; the snapshot's shared count moves
  // once per thread and publication.
  const void* const object = snapshot.get();
  auto holder = std::make_shared<const std::shared_ptr<const void>>(std::move(snapshot));
  std::shared_ptr<const void> owner(std::move(holder), object);
  // The replaced entry's snapshot is released last: its destructor may read cells on this thread.
  const CachedSnapshot previous = std::exchange(*entry, CachedSnapshot{cell, version, owner});
  return owner;
}

void Forget(const void* cell) noexcept {
  ThreadCache* const cache = Cache();
  if (cache == nullptr) return;
  for (CachedSnapshot& entry : cache->entries) {
    if (entry.cell == cell) {
      const CachedSnapshot previous = std::exchange(entry, CachedSnapshot{});
      return;
    }
  }
}

}  // namespace detail

void ReleaseStaleSnapshots() noexcept {
  ThreadCache* const cache = Cache();
  if (cache == nullptr) return;
  const std::uint64_t newest = last_version.load(std::memory_order_relaxed);
  if (newest == cache->released_at) return;
  cache->released_at = newest;
  // Moved out first: releasing a snapshot may run code that reads a cell on this thread.
  std::array<detail::CachedSnapshot, kEntries> released = std::move(cache->entries);
  cache->entries = {};
}

}  // namespace tallwick::platform::concurrency
