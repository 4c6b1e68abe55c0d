#pragma once

// The bytes an HTTP/1.1 connection has read but not yet parsed. Storage comes from a per-thread
// pool of fixed-size blocks and goes back as soon as the buffer is empty between requests, so an
// idle connection holds none; request heads larger than a block get a larger block of their own.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace tallwick::platform::http::http1 {

class ReadBuffer {
 public:
  static constexpr std::size_t kBlockSize = 8 * 1024;

  ReadBuffer() noexcept = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  std::span<const char> Data() const noexcept { return {storage_.get() + begin_, end_ - begin_}; }
  std::size_t Size() const noexcept { return end_ - begin_; }
  bool Empty() const noexcept { return begin_ == end_; }
  void Consume(std::size_t count) noexcept;

  // Room to read into after the data, growing the storage while the data stays below
  // `max_size`; empty when the data has reached it.
  std::span<char> Prepare(std::size_t max_size);
  void Commit(std::size_t count) noexcept { end_ += count; }

  // Hands the storage back when no data is left.
  void ReleaseIfEmpty() noexcept;
  // Moves the data out (for an upgraded connection) and releases the storage.
  std::string TakeAll();

 private:
  void Release() noexcept;

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tallwick::platform::http::http1
