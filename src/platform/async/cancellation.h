#pragma once

// Cooperative cancellation: a CancellationSource is cancelled once; its CancellationTokens are
// handed to the operations that should stop when it is. Asio-free, so it can appear in any header;
// cancellation_binding.h connects tokens to Asio's per-operation cancellation.

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace tallwick::platform::async {

namespace detail {
class CancellationState;
}

// Keeps a callback registered with a token; deregisters it when disposed or destroyed. Once
// Dispose returns, the callback is not running and will not run, except when Dispose is called
// from inside that very callback.
class [[nodiscard]] CancellationRegistration {
 public:
  CancellationRegistration() noexcept = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration();

  void Dispose() noexcept;

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancellationState> state,
                           std::uint64_t id) noexcept;

  std::shared_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

// A cheap, copyable view of a CancellationSource. A default-constructed token is never cancelled.
class CancellationToken {
 public:
  CancellationToken() noexcept = default;
  static CancellationToken None() noexcept { return {}; }

  bool IsCancellationRequested() const noexcept;
  // False for a token that no source can ever cancel.
  bool CanBeCanceled() const noexcept { return state_ != nullptr; }
  // Throws OperationCanceledError when cancellation was requested.
  void ThrowIfCancellationRequested() const;

  // Registers a callback that runs once, on the thread that cancels, in registration order. When
  // the token is already cancelled the callback runs at once, on the calling thread, and the
  // returned registration is empty. If a callback throws, the remaining callbacks still run and
  // Cancel rethrows the first exception.
  CancellationRegistration Register(std::function<void()> callback) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancellationState> state_;
};

// Owns the right to cancel. Move-only; tokens stay valid after the source is gone (they then
// never change again, except that a linked source's links end with it).
class CancellationSource {
 public:
  CancellationSource();
  // A source that is also cancelled when any of the given tokens is.
  explicit CancellationSource(std::span<const CancellationToken> linked_tokens);
  CancellationSource(std::initializer_list<CancellationToken> linked_tokens)
      : CancellationSource(
            std::span<const CancellationToken>(linked_tokens.begin(), linked_tokens.size())) {}
  CancellationSource(CancellationSource&&) noexcept = default;
  CancellationSource& operator=(CancellationSource&&) noexcept = default;
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;
  ~CancellationSource();

  CancellationToken Token() const noexcept { return CancellationToken(state_); }
  bool IsCancellationRequested() const noexcept;
  // Requests cancellation and runs the registered callbacks on this thread. Later calls do nothing.
  void Cancel();

 private:
  std::shared_ptr<detail::CancellationState> state_;
  std::vector<CancellationRegistration> links_;
};

// Whether `error` holds an OperationCanceledError (a time-out is a TimeoutError, not one).
bool IsOperationCanceled(const std::exception_ptr& error) noexcept;

}  // namespace tallwick::platform::async
