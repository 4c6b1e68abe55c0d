#pragma once

// A FIFO of bytes: a request body's received but not yet read data.

#include <cstddef>
#include <span>
#include <vector>

namespace tallwick::platform::http::http2 {

class ByteQueue {
 public:
  void Append(std::span<const char> data);
  // Moves up to out.size() bytes into out; returns how many.
  std::size_t Read(std::span<char> out) noexcept;
  std::size_t Size() const noexcept { return bytes_.size() - head_; }
  bool Empty() const noexcept { return Size() == 0; }
  // Drops the contents and frees the memory.
  void Clear() noexcept;

 private:
  std::vector<char> bytes_;
  std::size_t head_ = 0;  // bytes_[0, head_) have been read
};

}  // namespace tallwick::platform::http::http2
