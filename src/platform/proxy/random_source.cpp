/*
 * Provides the default source as one process-wide object; each thread calling Next gets its own
 * 64-bit Mersenne Twister, seeded once from std::random_device, so no engine state is shared
 * across threads.
 */
#include "platform/proxy/random_source.h"

#include <random>

namespace tallwick::platform::proxy {
namespace {

class ThreadLocalRandomSource final : public RandomSource {
 public:
  std::size_t Next(std::size_t bound) override {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine);
  }
};

}  // namespace

std::shared_ptr<RandomSource> DefaultRandomSource() {
  static const auto source = std::make_shared<ThreadLocalRandomSource>();
  return source;
}

}  // namespace tallwick::platform::proxy
