#include "platform/http/common/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace tallwick::platform::http::http2 {

void ByteQueue::Append(std::span<const char> data) {
  if (data.empty()) return;
  // Reclaim the read prefix before growing, so the storage stays bounded by what is unread.
  if (head_ > 0 && bytes_.capacity() - bytes_.size() < data.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

std::size_t ByteQueue::Read(std::span<char> out) noexcept {
  const std::size_t n = std::min(out.size(), Size());
  if (n == 0) return 0;
  std::memcpy(out.data(), bytes_.data() + head_, n);
  head_ += n;
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  }
  return n;
}

void ByteQueue::Clear() noexcept {
  std::vector<char>().swap(bytes_);
  head_ = 0;
}

}  // namespace tallwick::platform::http::http2
