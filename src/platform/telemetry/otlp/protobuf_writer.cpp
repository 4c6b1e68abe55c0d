#include "platform/telemetry/otlp/protobuf_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/core/text_encoding.h"
#include "platform/core/utf8.h"

namespace tallwick::platform::telemetry::otlp {

namespace {

template <typename Word>
std::uint64_t Load(const char* at) noexcept {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

bool IsAscii(std::string_view text) noexcept {
  // A word at a time, the last one overlapping the one before (most texts are short): a set high
  // bit in any byte is not ASCII.
  const char* at = text.data();
  std::size_t left = text.size();
  std::uint64_t any = 0;
  if (left >= 8) {
    for (; left > 8; at += 8, left -= 8)
      any |= Load<std::uint64_t>(at);
    any |= Load<std::uint64_t>(at + left - 8);
  } else if (left >= 4) {
    any = Load<std::uint32_t>(at) | Load<std::uint32_t>(at + left - 4);
  } else if (left >= 2) {
    any = Load<std::uint16_t>(at) | Load<std::uint16_t>(at + left - 2);
  } else if (left == 1) {
    any = static_cast<unsigned char>(*at);
  }
  return (any & 0x8080808080808080ULL) == 0;
}

bool IsValidUtf8(std::string_view text) noexcept {
  char32_t code_point = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = DecodeUtf8(text, i, code_point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

void ProtobufWriter::Grow(std::size_t count) {
  out_.resize(std::max(out_.size() * 2, size_ + count + 256));
}

std::string_view ProtobufWriter::ValidUtf8(std::string_view text, std::string& storage) {
  if (IsAscii(text) || IsValidUtf8(text)) return text;
  storage = DecodeToUtf8(text, TextEncoding::Utf8);
  return storage;
}

void ProtobufWriter::String(std::uint32_t field, std::string_view text) {
  std::string storage;
  ValidString(field, ValidUtf8(text, storage));
}

void ProtobufWriter::MoveBody(Nested message, std::size_t length) {
  const std::size_t needed = VarintSize(length);
  if (needed > message.reserved) Room(needed - message.reserved);
  char* data = out_.data();
  std::memmove(data + message.length_at + needed, data + message.length_at + message.reserved,
               length);
  size_ = size_ + needed - message.reserved;
  PutVarint(data + message.length_at, length);
}

}  // namespace tallwick::platform::telemetry::otlp
