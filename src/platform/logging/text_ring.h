#pragma once

// A bounded ring of text entries for many producers and one consumer, without locks.
//
// A producer claims room with one compare-and-swap on the reserve position, copies its text in
// and publishes it by storing the entry's header. The consumer reads published entries in place,
// hands them on, and then releases their room. Entries never wrap: one that does not fit before
// the end of the buffer is placed at its start, behind a padding entry. Free room is kept zeroed,
// so an unpublished header reads as zero.
//
// Layout of an entry at byte position p (a multiple of 4): a 32-bit header, then the text,
// padded to a multiple of 4. Header 0: not published yet; kPadding: skip to the buffer's start;
// otherwise the text's length plus one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tallwick::platform::logging {

class TextRing {
 public:
  // The capacity is rounded up to a power of two from 1 KiB to 1 GiB.
  explicit TextRing(std::size_t capacity_bytes);
  TextRing(const TextRing&) = delete;
  TextRing& operator=(const TextRing&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }
  // The longest text an entry takes: a quarter of the capacity, less the header.
  std::size_t MaxTextSize() const noexcept { return capacity_ / 4 - kHeaderSize; }

  // Any thread. False, leaving the ring unchanged, when there is no room or text is longer than
  // MaxTextSize.
  bool TryPush(std::string_view text) noexcept;
  // The same for a text of `size` bytes that `fill(char* room)` writes straight into the ring, so
  // that it need not be made elsewhere first. `fill` must write all `size` bytes and must not
  // throw: the consumer waits for the entry once its room is claimed.
  template <class Fill>
  bool TryPush(std::size_t size, Fill&& fill) noexcept {
    std::uint64_t position = 0;
    if (!TryClaim(size, position)) return false;
    fill(Bytes(position) + kHeaderSize);
    Publish(position, size);
    return true;
  }

  struct Batch {
    std::size_t count = 0;  // entries written to the span
    std::size_t bytes = 0;  // their total text length
    bool drained = false;   // stopped because the next entry is not published
  };

  // The consumer only. Views the published entries after those read before, in order, until the
  // span is full, max_bytes is reached or an entry is not published yet. The views stay valid
  // until Release.
  Batch Read(std::span<std::string_view> out, std::size_t max_bytes) noexcept;
  // The consumer only. Frees the room of everything read so far.
  void Release() noexcept;

  // The consumer only: true when no producer has claimed room beyond what was read. It reads the
  // reserve position with a sequentially consistent read-modify-write, so a consumer that makes a
  // sequentially consistent store ("going to sleep") and then finds the ring empty here knows
  // that every producer that claims room later sees that store.
  bool ClaimedNothing() noexcept;

  // Any thread: the byte positions up to which room has been claimed and released. Every entry
  // pushed before a call to ReservedPosition has been written out once ReleasedPosition reaches it.
  std::uint64_t ReservedPosition() const noexcept {
    return reserve_.load(std::memory_order_acquire);
  }
  std::uint64_t ReleasedPosition() const noexcept {
    return release_.load(std::memory_order_acquire);
  }

 private:
  static constexpr std::size_t kHeaderSize = 4;
  static constexpr std::size_t kMinCapacity = 1024;
  static constexpr std::size_t kMaxCapacity = std::size_t{1}
                                              << 30;  // text lengths stay below kPadding
  static constexpr std::uint32_t kPadding = 0x8000'0000U;
  static constexpr std::size_t kCacheLine = 64;

  static constexpr std::uint64_t EntrySize(std::size_t text_size) noexcept {
    return kHeaderSize + ((text_size + 3) & ~std::uint64_t{3});
  }

  // Claims room for an entry of `size` bytes (placing a padding entry first when it would not fit
  // before the end) and sets `position` to the entry's; false when there is no room.
  bool TryClaim(std::size_t size, std::uint64_t& position) noexcept;
  // Makes the filled entry at `position` visible to the consumer.
  void Publish(std::uint64_t position, std::size_t size) noexcept;

  std::atomic_ref<std::uint32_t> Header(std::uint64_t position) const noexcept {
    return std::atomic_ref<std::uint32_t>(words_[(position / 4) & (word_mask_)]);
  }
  char* Bytes(std::uint64_t position) const noexcept;

  const std::size_t capacity_;
  const std::size_t word_mask_;
  const std::unique_ptr<std::uint32_t[]> words_;
  alignas(kCacheLine) std::atomic<std::uint64_t> reserve_{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> release_{0};
  std::uint64_t read_ = 0;  // consumer only
};

}  // namespace tallwick::platform::logging
