#include "platform/logging/text_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tallwick::platform::logging {

TextRing::TextRing(std::size_t capacity_bytes)
    : capacity_(std::bit_ceil(std::clamp<std::size_t>(capacity_bytes, kMinCapacity, kMaxCapacity))),
      word_mask_(capacity_ / 4 - 1),
      words_(std::make_unique<std::uint32_t[]>(capacity_ / 4)) {}

char* TextRing::Bytes(std::uint64_t position) const noexcept {
  // The words are the ring's storage; text is copied into their bytes.
  return reinterpret_cast<char*>(words_.get()) + (position & (capacity_ - 1));
}

bool TextRing::TryPush(std::string_view text) noexcept {
  return TryPush(text.size(),
                 [text](char* room) noexcept { std::memcpy(room, text.data(), text.size()); });
}

bool TextRing::TryClaim(std::size_t size, std::uint64_t& position) noexcept {
  if (size > MaxTextSize()) return false;
  const std::uint64_t need = EntrySize(size);
  position = reserve_.load(std::memory_order_relaxed);
  std::uint64_t skip = 0;
  for (;;) {
    const std::uint64_t until_end = capacity_ - (position & (capacity_ - 1));
    skip = need <= until_end ? 0 : until_end;
    // Compared without subtracting: a position read a while ago may lie behind the release.
    if (position + skip + need > release_.load(std::memory_order_acquire) + capacity_) {
      return false;  // full
    }
    if (reserve_.compare_exchange_weak(position, position + skip + need, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
      break;
    }
  }
  if (skip != 0) {
    Header(position).store(kPadding, std::memory_order_release);
    position += skip;
  }
  return true;
}

void TextRing::Publish(std::uint64_t position, std::size_t size) noexcept {
  Header(position).store(static_cast<std::uint32_t>(size + 1), std::memory_order_release);
}

TextRing::Batch TextRing::Read(std::span<std::string_view> out, std::size_t max_bytes) noexcept {
  Batch batch;
  // Room read but not yet released is not read again, even when the ring is exactly full.
  const std::uint64_t end = release_.load(std::memory_order_relaxed) + capacity_;
  while (batch.count < out.size() && batch.bytes < max_bytes) {
    if (read_ == end) {
      batch.drained = true;
      break;
    }
    const std::uint32_t header = Header(read_).load(std::memory_order_acquire);
    if (header == 0) {
      batch.drained = true;
      break;
    }
    if (header == kPadding) {
      read_ += capacity_ - (read_ & (capacity_ - 1));
      continue;
    }
    const std::size_t size = header - 1;
    out[batch.count++] = std::string_view(Bytes(read_) + kHeaderSize, size);
    batch.bytes += size;
    read_ += EntrySize(size);
  }
  return batch;
}

void TextRing::Release() noexcept {
  // Zero what was read, so that its headers read as unpublished when the room comes round again.
  const std::uint64_t from = release_.load(std::memory_order_relaxed);
  const std::uint64_t length = read_ - from;
  if (length == 0) return;
  const std::uint64_t offset = from & (capacity_ - 1);
  const std::uint64_t first = std::min<std::uint64_t>(length, capacity_ - offset);
  std::memset(Bytes(from), 0, first);
  if (first < length) std::memset(Bytes(0), 0, length - first);
  release_.store(read_, std::memory_order_release);
}

bool TextRing::ClaimedNothing() noexcept {
  return reserve_.fetch_add(0, std::memory_order_seq_cst) == read_;
}

}  // namespace tallwick::platform::logging
