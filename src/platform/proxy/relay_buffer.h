#pragma once

// The buffers that carry bodies and tunnelled bytes through the proxy, reused per thread instead
// of allocated per request: a lease takes one from its thread's cache (or makes one) and gives it
// back when it ends. A lease must end on the thread that took it, as a request's coroutine does.

#include <cstddef>
#include <memory>
#include <span>

namespace tallwick::platform::proxy {

class RelayBuffer {
 public:
  static constexpr std::size_t kSize = 16 * 1024;

  RelayBuffer();
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::span<char> Span() noexcept { return {data_.get(), kSize}; }
  char* Data() noexcept { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};

}  // namespace tallwick::platform::proxy
