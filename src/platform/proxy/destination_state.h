#pragma once

// A destination as the load balancer sees it: its id and address, and the number of requests in
// flight to it. The counter is shared by every generation of the cluster in which the destination
// keeps its id, so a configuration change does not reset it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client/http_client.h"
#include "platform/proxy/proxy_config.h"

namespace tallwick::platform::proxy {

class ConcurrencyCounter {
 public:
  std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void Increment() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  void Decrement() noexcept { value_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class DestinationState {
 public:
  DestinationState(std::string destination_id, DestinationConfig config,
                   std::shared_ptr<ConcurrencyCounter> counter = nullptr);

  const std::string& DestinationId() const noexcept { return destination_id_; }
  const DestinationConfig& Config() const noexcept { return config_; }
  // The address parsed once: scheme, host, port and authority, with the address's path (without
  // a trailing "/") as `path_and_query`, the prefix of every forwarded target. None when the
  // address is not an absolute http or https URI (the validator refuses such configurations).
  const std::optional<http::client::UpstreamTarget>& Target() const noexcept { return target_; }
  std::int64_t ConcurrentRequests() const noexcept { return counter_->Value(); }
  // The counter, for the next generation of the same destination.
  const std::shared_ptr<ConcurrencyCounter>& Counter() const noexcept { return counter_; }

 private:
  std::string destination_id_;
  DestinationConfig config_;
  std::optional<http::client::UpstreamTarget> target_;
  std::shared_ptr<ConcurrencyCounter> counter_;
};

// Counts one request in flight to a destination from construction to destruction, and keeps the
// destination alive meanwhile.
class [[nodiscard]] DestinationRequestScope {
 public:
  explicit DestinationRequestScope(std::shared_ptr<const DestinationState> destination) noexcept;
  DestinationRequestScope(DestinationRequestScope&& other) noexcept = default;
  DestinationRequestScope& operator=(DestinationRequestScope&& other) noexcept;
  DestinationRequestScope(const DestinationRequestScope&) = delete;
  DestinationRequestScope& operator=(const DestinationRequestScope&) = delete;
  ~DestinationRequestScope();

  const DestinationState* Destination() const noexcept { return destination_.get(); }

 private:
  void Release() noexcept;
  std::shared_ptr<const DestinationState> destination_;
};

}  // namespace tallwick::platform::proxy
