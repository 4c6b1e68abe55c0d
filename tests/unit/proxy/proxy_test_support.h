#pragma once

// Helpers of the proxy tests: a random source that replays a fixed sequence, and destination
// lists with chosen in-flight counts.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/proxy/destination_state.h"
#include "platform/proxy/random_source.h"

namespace tallwick::platform::proxy::testing {

// Returns the given values in turn (each reduced modulo the bound), from the start again after
// the last.
class SequenceRandomSource final : public RandomSource {
 public:
  explicit SequenceRandomSource(std::vector<std::size_t> values) : values_(std::move(values)) {}
  std::size_t Next(std::size_t bound) override {
    const std::size_t i = index_.fetch_add(1, std::memory_order_relaxed);
    return values_[i % values_.size()] % bound;
  }

 private:
  std::vector<std::size_t> values_;
  std::atomic<std::size_t> index_{0};
};

struct DestinationSpec {
  std::string id;
  int in_flight = 0;
};

// Destinations with the given ids and in-flight counts (held by the returned scopes).
struct DestinationFixture {
  std::vector<std::shared_ptr<const DestinationState>> destinations;
  std::vector<DestinationRequestScope> scopes;

  explicit DestinationFixture(const std::vector<DestinationSpec>& specs) {
    for (const auto& spec : specs) {
      auto state = std::make_shared<const DestinationState>(
          spec.id, DestinationConfig{"http://" + spec.id + ".upstream.test/"});
      for (int i = 0; i < spec.in_flight; ++i)
        scopes.emplace_back(state);
      destinations.push_back(std::move(state));
    }
  }
};

}  // namespace tallwick::platform::proxy::testing
