#pragma once

// The live connections of one I/O thread, so that a stopping server can tell each of them and
// finally close the ones that remain. Only that thread touches its registry (the server posts its
// stop steps there), so it takes no lock.

#include <cstddef>

namespace tallwick::platform::http {

class ConnectionRegistry;

class TrackedConnection {
 public:
  TrackedConnection() noexcept = default;
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // The server is stopping: finish what is in progress, then close.
  virtual void OnServerStopping() noexcept = 0;
  // The grace period is over: close now.
  virtual void ForceClose() noexcept = 0;

 protected:
  virtual ~TrackedConnection() = default;

 private:
  friend class ConnectionRegistry;
  TrackedConnection* previous_ = nullptr;
  TrackedConnection* next_ = nullptr;
};

class ConnectionRegistry {
 public:
  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  void Add(TrackedConnection& connection) noexcept;
  void Remove(TrackedConnection& connection) noexcept;
  std::size_t Size() const noexcept { return size_; }
  bool Stopping() const noexcept { return stopping_; }

  // Marks the registry stopping and tells every connection.
  void NotifyStopping() noexcept;
  void CloseAll() noexcept;

 private:
  TrackedConnection* head_ = nullptr;
  std::size_t size_ = 0;
  bool stopping_ = false;
};

}  // namespace tallwick::platform::http
