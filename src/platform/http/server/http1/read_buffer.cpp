/*
 * Holds the connection's unread bytes as a window [begin_, end_) over one heap block. Blocks of
 * kBlockSize are taken from and returned to a per-thread pool of up to 256, so an emptied buffer
 * holds no memory. Prepare compacts the window before growing the block, and growth stops at the
 * caller's max_size.
 */
#include "platform/http/server/http1/read_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tallwick::platform::http::http1 {
namespace {

// Blocks kept per thread for the next connection that reads; beyond this, freed.
constexpr std::size_t kPoolLimit = 256;

std::vector<std::unique_ptr<char[]>>& Pool() {
  static thread_local std::vector<std::unique_ptr<char[]>> pool;
  return pool;
}

std::unique_ptr<char[]> AcquireBlock() {
  auto& pool = Pool();
  // Left uninitialised because bytes are always written before they are read.
  if (pool.empty()) return std::make_unique_for_overwrite<char[]>(ReadBuffer::kBlockSize);
  std::unique_ptr<char[]> block = std::move(pool.back());
  pool.pop_back();
  return block;
}

}  // namespace

ReadBuffer::~ReadBuffer() {
  Release();
}

void ReadBuffer::Consume(std::size_t count) noexcept {
  begin_ += std::min(count, Size());
  // Resetting an emptied window lets the next read start at the block's front without moving
  // anything.
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> ReadBuffer::Prepare(std::size_t max_size) {
  if (!storage_) {
    storage_ = AcquireBlock();
    capacity_ = kBlockSize;
    begin_ = end_ = 0;
  }
  // Compacting comes first so space freed by Consume is reused before any growth.
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(storage_.get(), storage_.get() + begin_, Size());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_ && capacity_ < max_size) {
    // Doubles the capacity, capped at max_size but always by at least one byte.
    const std::size_t capacity = std::max(std::min(capacity_ * 2, max_size), capacity_ + 1);
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    const std::size_t size = Size();
    std::memcpy(larger.get(), storage_.get() + begin_, size);
    Release();
    storage_ = std::move(larger);
    capacity_ = capacity;
    begin_ = 0;
    end_ = size;
  }
  // An empty span tells the caller max_size bytes are buffered already.
  if (Size() >= max_size) return {};
  return {storage_.get() + end_, std::min(capacity_ - end_, max_size - Size())};
}

void ReadBuffer::ReleaseIfEmpty() noexcept {
  if (Empty()) Release();
}

std::string ReadBuffer::TakeAll() {
  std::string data(Data().data(), Size());
  begin_ = end_ = 0;
  Release();
  return data;
}

void ReadBuffer::Release() noexcept {
  if (!storage_) return;
  auto& pool = Pool();
  // Only standard-size blocks are pooled; grown ones are freed.
  if (capacity_ == kBlockSize && pool.size() < kPoolLimit) {
    // push_back may throw; Release is noexcept, so the failure is swallowed.
    try {
      pool.push_back(std::move(storage_));
    } catch (...) {
      // No room to keep it: it is freed below.
    }
  }
  storage_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
}

}  // namespace tallwick::platform::http::http1
