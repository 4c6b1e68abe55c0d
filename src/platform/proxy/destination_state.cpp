/*
 * Parses a destination's configured address once into an upstream target and keeps the
 * destination's in-flight request counter, which is either handed over from an earlier
 * DestinationState or created fresh. DestinationRequestScope adds one to that counter when it is
 * built and takes it off again on release, move assignment or destruction, holding the
 * DestinationState alive in between.
 */
#include "platform/proxy/destination_state.h"

#include <exception>
#include <utility>

#include "platform/net/uri.h"

namespace tallwick::platform::proxy {
namespace {

std::optional<http::client::UpstreamTarget> ParseTarget(const std::string& address) {
  const std::optional<net::Uri> uri = net::Uri::TryCreateAbsolute(address);
  if (!uri) return std::nullopt;
  try {
    http::client::UpstreamTarget target = http::client::UpstreamTarget::FromUri(*uri);
    // Only the path is a prefix; a query or fragment in the address plays no part.
    std::string& path = target.path_and_query;
    path = path.substr(0, path.find('?'));
    while (!path.empty() && path.back() == '/')
      path.pop_back();
    return target;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// target_ parses config_.address rather than the moved-from config, and this relies on config_
// being declared before target_; with no counter passed, a new one starts at zero.
DestinationState::DestinationState(std::string destination_id, DestinationConfig config,
                                   std::shared_ptr<ConcurrencyCounter> counter)
    : destination_id_(std::move(destination_id)),
      config_(std::move(config)),
      target_(ParseTarget(config_.address)),
      counter_(counter ? std::move(counter) : std::make_shared<ConcurrencyCounter>()) {}

DestinationRequestScope::DestinationRequestScope(
    std::shared_ptr<const DestinationState> destination) noexcept
    : destination_(std::move(destination)) {
  // A null destination counts nothing and is never decremented.
  if (destination_) destination_->Counter()->Increment();
}

DestinationRequestScope& DestinationRequestScope::operator=(
    DestinationRequestScope&& other) noexcept {
  if (this != &other) {
    // The old destination's count is given back before the other's is taken; the self-check keeps
    // a self-move from dropping this scope's own count.
    Release();
    destination_ = std::move(other.destination_);
  }
  return *this;
}

DestinationRequestScope::~DestinationRequestScope() {
  Release();
}

void DestinationRequestScope::Release() noexcept {
  if (destination_) {
    destination_->Counter()->Decrement();
    // Resetting makes a second Release, such as the destructor after a move assignment, do
    // nothing.
    destination_.reset();
  }
}

}  // namespace tallwick::platform::proxy
