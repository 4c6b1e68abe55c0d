/*
 * Maps template text to a parsed MessageTemplate using a fixed-size open-addressed table. Find
 * reads slots with acquire loads and takes no lock. Insert takes a mutex and publishes each entry
 * with a release store, so a reader sees a fully built template. Slots are never cleared, and
 * owned_ keeps every inserted template alive, so returned references last as long as the cache.
 * When every probed slot holds another template, Get parses into the caller's overflow instead.
 */
#include "platform/logging/template_cache.h"

#include <algorithm>
#include <bit>

namespace tallwick::platform::logging {
namespace {

constexpr std::size_t kMaxProbes = 32;
constexpr std::size_t kProcessSlots = 4096;

bool Matches(const MessageTemplate& entry, const MessageTemplateText& text) noexcept {
  return entry.Hash() == text.Hash() && entry.Text() == text.Text();
}

}  // namespace

// Rounding to a power of two (0 gives 1, 3000 gives 4096) lets SlotIndex mask instead of dividing.
// Capping the probes at the slot count keeps a search from visiting a slot twice.
MessageTemplateCache::MessageTemplateCache(std::size_t slot_count)
    : slot_count_(std::bit_ceil(std::max<std::size_t>(slot_count, 1))),
      max_probes_(std::min(slot_count_, kMaxProbes)),
      slots_(std::make_unique<std::atomic<const MessageTemplate*>[]>(slot_count_)) {}

std::size_t MessageTemplateCache::SlotIndex(std::uint64_t hash, std::size_t probe) const noexcept {
  // With 4096 slots, probe 1 from the last slot wraps around to slot 0.
  return (static_cast<std::size_t>(hash) + probe) & (slot_count_ - 1);
}

const MessageTemplate* MessageTemplateCache::Find(const MessageTemplateText& text) const noexcept {
  for (std::size_t probe = 0; probe < max_probes_; ++probe) {
    const MessageTemplate* entry =
        slots_[SlotIndex(text.Hash(), probe)].load(std::memory_order_acquire);
    // An empty slot ends the search, because Insert fills the first empty slot on the probe path
    // and no slot is ever emptied again.
    if (entry == nullptr) return nullptr;
    if (Matches(*entry, text)) return entry;
  }
  return nullptr;
}

const MessageTemplate* MessageTemplateCache::Insert(const MessageTemplateText& text) {
  const std::lock_guard lock(mutex_);
  for (std::size_t probe = 0; probe < max_probes_; ++probe) {
    auto& slot = slots_[SlotIndex(text.Hash(), probe)];
    // A relaxed load is enough here because every store to a slot happens under this mutex.
    const MessageTemplate* entry = slot.load(std::memory_order_relaxed);
    if (entry != nullptr) {
      if (Matches(*entry, text)) return entry;  // another thread got here first
      continue;
    }
    owned_.push_back(std::make_unique<MessageTemplate>(text.Text()));
    slot.store(owned_.back().get(), std::memory_order_release);
    return owned_.back().get();
  }
  return nullptr;
}

const MessageTemplate& MessageTemplateCache::Get(const MessageTemplateText& text,
                                                 std::optional<MessageTemplate>& overflow) {
  if (const MessageTemplate* cached = Find(text)) return *cached;
  if (const MessageTemplate* inserted = Insert(text)) return *inserted;
  return overflow.emplace(text.Text());
}

const MessageTemplate& GetMessageTemplate(const MessageTemplateText& text,
                                          std::optional<MessageTemplate>& overflow) {
  // The cache is released and never destroyed, so templates it returned stay valid even during
  // static destruction.
  static MessageTemplateCache& cache =
      *std::make_unique<MessageTemplateCache>(kProcessSlots).release();
  return cache.Get(text, overflow);
}

}  // namespace tallwick::platform::logging
