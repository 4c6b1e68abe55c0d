/*
 * Implements the awaitable ByteTransport reads and writes as loops over the non-blocking try
 * operations and their waits. It also does the bookkeeping for gathered writes that went out only
 * in part. Reads retry TryReadSome after each wait, and writes retry TryWriteSome and advance past
 * what was sent.
 */
#include "platform/http/transport/server_transport.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tallwick::platform::http {

std::size_t IdleInput::Take(char* out, std::size_t size) noexcept {
  // end_ never exceeds kSize, so the new cursor fits in 16 bits.
  const std::size_t count = std::min<std::size_t>(size, end_ - begin_);
  std::memcpy(out, bytes_.data() + begin_, count);
  begin_ = static_cast<std::uint16_t>(begin_ + count);
  return count;
}

bool AdvanceBuffers(ConstBufferSpan& pending, std::size_t written,
                    std::vector<std::span<const char>>& storage) {
  std::size_t index = 0;
  // Skips the whole buffers that written covers. For example, sizes 10 and 20 with 15 written
  // leave index 1 and written 5.
  while (index < pending.size() && written >= pending[index].size()) {
    written -= pending[index].size();
    ++index;
  }
  if (index == pending.size()) return false;
  // Nothing was consumed, so pending stays as it is.
  if (index == 0 && written == 0) return true;
  // If pending already points at storage after an earlier partial write, the finished buffers are
  // dropped in place. Otherwise the rest is copied out of the caller's array, which stays
  // unchanged.
  if (pending.data() == storage.data()) {
    storage.erase(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(index));
  } else {
    storage.assign(pending.begin() + static_cast<std::ptrdiff_t>(index), pending.end());
  }
  // In the example, the 20-byte buffer becomes its last 15 bytes.
  storage.front() = storage.front().subspan(written);
  pending = storage;
  return true;
}

boost::asio::awaitable<std::size_t> ServerTransport::ReadSomeAsync(std::span<char> buffer) {
  // An empty buffer returns 0 without reading or waiting.
  if (buffer.empty()) co_return 0;
  for (;;) {
    if (const std::optional<std::size_t> read = TryReadSome(buffer)) co_return *read;
    co_await WaitReadableAsync();
  }
}

boost::asio::awaitable<void> ServerTransport::WriteAsync(std::span<const char> data) {
  const std::array<std::span<const char>, 1> buffers{data};
  co_await WriteAllAsync(buffers);
}

boost::asio::awaitable<void> ServerTransport::WriteAllAsync(ConstBufferSpan buffers) {
  std::vector<std::span<const char>> storage;
  ConstBufferSpan pending = buffers;
  for (;;) {
    const std::size_t written = TryWriteSome(pending);
    // A zero write means one of two things. Either everything left is empty, which ends the write,
    // or the transport is full and must be waited on.
    if (written == 0) {
      bool empty = true;
      for (const auto& b : pending)
        empty = empty && b.empty();
      if (empty) co_return;
      co_await WaitWritableAsync();
      continue;
    }
    if (!AdvanceBuffers(pending, written, storage)) co_return;
  }
}

}  // namespace tallwick::platform::http
