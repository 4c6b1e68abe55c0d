#include "platform/proxy/relay_buffer.h"

#include <vector>

namespace tallwick::platform::proxy {
namespace {

// Enough for the requests a thread relays at once in the common case; more are allocated and
// freed as needed.
constexpr std::size_t kCachedPerThread = 256;

std::vector<std::unique_ptr<char[]>>& Cache() {
  thread_local std::vector<std::unique_ptr<char[]>> cache;
  return cache;
}

}  // namespace

RelayBuffer::RelayBuffer() {
  auto& cache = Cache();
  if (cache.empty()) {
    data_ = std::make_unique_for_overwrite<char[]>(kSize);
  } else {
    data_ = std::move(cache.back());
    cache.pop_back();
  }
}

RelayBuffer::~RelayBuffer() {
  auto& cache = Cache();
  if (data_ && cache.size() < kCachedPerThread) cache.push_back(std::move(data_));
}

}  // namespace tallwick::platform::proxy
