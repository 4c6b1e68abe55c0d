#pragma once

// Publishes an immutable snapshot to many reader threads. A writer replaces the whole object; the
// request path reads it without a lock and without touching a counter that other threads touch.
//
// Every publication gets a version that is unique in the process (one counter for all cells, so
// versions only grow). Each thread keeps, for the few cells it reads, the snapshot it last saw
// with its version, behind a reference count of its own. A read loads the cell's version once
// (acquire) and, when the thread already has that version, hands out its own reference; only
// after a publication does a thread take the cell's mutex, once, to fetch the new snapshot.
//
// Lifetime: a snapshot that Read returned lives while its holder keeps it, also after the next
// publication. A thread's cached copy of a replaced snapshot goes at the thread's next read of that
// cell, at ReleaseStaleSnapshots (which the I/O threads call every second), or when the thread
// ends; the publishing thread drops its own copy when it publishes. So a replaced snapshot (its
// certificates and keys) outlives its last reader by at most a second on an idle I/O thread.
// Threads that read rarely (the control plane) use Load, which keeps nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tallwick::platform::concurrency {

namespace detail {

// What one thread last saw of one cell.
struct CachedSnapshot {
  const void* cell = nullptr;
  std::uint64_t version = 0;
  // The snapshot, owned through a holder whose reference count only this thread's readers touch.
  std::shared_ptr<const void> owner;
};

// A new version, greater than every earlier one.
std::uint64_t NextVersion() noexcept;
// This thread's entry for `version`, or null.
const CachedSnapshot* FindCached(std::uint64_t version) noexcept;
// Keeps `snapshot` as this thread's entry for `cell` and returns the entry's owner; null when the
// thread's cache is gone (the thread is ending).
std::shared_ptr<const void> Remember(const void* cell, std::uint64_t version,
                                     std::shared_ptr<const void> snapshot);
// Drops this thread's entry for `cell`, if any.
void Forget(const void* cell) noexcept;

}  // namespace detail

// Drops the calling thread's cached snapshots when anything was published since its last call,
// so that replaced snapshots do not outlive their readers on a thread that has stopped reading.
// One relaxed load when nothing changed.
void ReleaseStaleSnapshots() noexcept;

template <typename T>
class SnapshotCell {
 public:
  using Pointer = std::shared_ptr<T>;

  explicit SnapshotCell(Pointer initial) : current_(std::move(initial)) {
    version_.store(detail::NextVersion(), std::memory_order_release);
  }
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;
  ~SnapshotCell() {
    detail::Forget(this);
    // Tells the threads' next ReleaseStaleSnapshots that something they may hold went away.
    detail::NextVersion();
  }

  // The current snapshot, for the request path: no lock and no shared counter once this thread
  // has seen the current version. Caches it on this thread (see above).
  Pointer Read() const {
    const std::uint64_t version = version_.load(std::memory_order_acquire);
    if (const detail::CachedSnapshot* cached = detail::FindCached(version)) {
      return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(cached->owner));
    }
    std::uint64_t fetched = 0;
    Pointer current = Fetch(fetched);
    std::shared_ptr<const void> owner = detail::Remember(this, fetched, current);
    if (!owner) return current;
    return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(std::move(owner)));
  }

  // The current snapshot, under the writers' mutex and caching nothing: for the configuration
  // side and for threads that read rarely.
  Pointer Load() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // Changes whenever a new snapshot is published; only grows.
  std::uint64_t Version() const noexcept { return version_.load(std::memory_order_acquire); }

  // Publishes `next`: every read that starts after this returns sees it.
  void Store(Pointer next) { Exchange(std::move(next)); }

  // Publishes `next` and returns the snapshot it replaced.
  Pointer Exchange(Pointer next) {
    return Replace([&next](const Pointer&) { return std::move(next); });
  }

  // Publishes `change(current)` as one step with respect to other writers.
  template <typename Change>
  void Update(Change&& change) {
    Replace(std::forward<Change>(change));
  }

 private:
  template <typename Change>
  Pointer Replace(Change&& change) {
    Pointer previous;
    {
      std::lock_guard lock(mutex_);
      Pointer next = std::forward<Change>(change)(std::as_const(current_));
      previous = std::exchange(current_, std::move(next));
      version_.store(detail::NextVersion(), std::memory_order_release);
    }
    // This thread's copy of the replaced snapshot goes now rather than at its next read.
    detail::Forget(this);
    return previous;
  }

  Pointer Fetch(std::uint64_t& version) const {
    std::lock_guard lock(mutex_);
    version = version_.load(std::memory_order_relaxed);
    return current_;
  }

  mutable std::mutex mutex_;
  Pointer current_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace tallwick::platform::concurrency
