#pragma once

// The randomness of the load-balancing policies, injectable so that tests can fix the choices.

#include <cstddef>
#include <memory>

namespace tallwick::platform::proxy {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A value in [0, bound); bound > 0. Called from any thread.
  virtual std::size_t Next(std::size_t bound) = 0;
};

// A uniform source with one engine per thread, seeded from the system's entropy.
std::shared_ptr<RandomSource> DefaultRandomSource();

}  // namespace tallwick::platform::proxy
