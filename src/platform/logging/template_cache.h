#pragma once

// The cache of parsed message templates, keyed by their text. Each distinct template is parsed
// once; later lookups read the table without taking a lock.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/logging/message_template.h"

namespace tallwick::platform::logging {

// An open-addressing table of immutable entries. Entries are only ever added, under the mutex,
// and published with a release store; readers probe with acquire loads and no lock. Entries live
// as long as the cache.
class MessageTemplateCache {
 public:
  // slot_count is rounded up to a power of two.
  explicit MessageTemplateCache(std::size_t slot_count);
  MessageTemplateCache(const MessageTemplateCache&) = delete;
  MessageTemplateCache& operator=(const MessageTemplateCache&) = delete;

  // The parsed form of text. Normally the cached entry. When the slots that text may occupy are
  // all taken by other templates (only possible with thousands of distinct templates built at run
  // time) it is parsed into overflow instead, and the result refers to that.
  const MessageTemplate& Get(const MessageTemplateText& text,
                             std::optional<MessageTemplate>& overflow);

 private:
  const MessageTemplate* Find(const MessageTemplateText& text) const noexcept;
  const MessageTemplate* Insert(const MessageTemplateText& text);
  std::size_t SlotIndex(std::uint64_t hash, std::size_t probe) const noexcept;

  const std::size_t slot_count_;
  const std::size_t max_probes_;
  const std::unique_ptr<std::atomic<const MessageTemplate*>[]> slots_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<MessageTemplate>> owned_;
};

// The process-wide cache (4096 slots), never destroyed so that logging from static destructors
// stays safe.
const MessageTemplate& GetMessageTemplate(const MessageTemplateText& text,
                                          std::optional<MessageTemplate>& overflow);

}  // namespace tallwick::platform::logging
