/*
 * Out-of-line parts of ProtobufWriter: growing the buffer, repairing non-ASCII text for string
 * fields, and ending a nested message whose length varint does not fit its reserved room.
 */
#include "platform/telemetry/otlp/protobuf_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/core/text_encoding.h"
#include "platform/core/utf8.h"

namespace tallwick::platform::telemetry::otlp {

namespace {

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
  // At least doubles the buffer; for example size 1000, size_ 990 and count 20 give max(2000,
  // 1266) = 2000.
  out_.resize(std::max(out_.size() * 2, size_ + count + 256));
}

std::string_view ProtobufWriter::NonAsciiValidUtf8(std::string_view text, std::string& storage) {
  if (IsValidUtf8(text)) return text;
  storage = DecodeToUtf8(text, TextEncoding::Utf8);
  return storage;
}

void ProtobufWriter::String(std::uint32_t field, std::string_view text) {
  std::string storage;
  ValidString(field, ValidUtf8(text, storage));
}

void ProtobufWriter::MoveBody(Nested message, std::size_t length) {
  const std::size_t needed = VarintSize(length);
  // Room may reallocate, so the data pointer is taken only after it.
  if (needed > message.reserved) Room(needed - message.reserved);
  char* data = out_.data();
  // The ranges overlap, hence memmove: reserved 1 and length 200 need 2 bytes, so the body shifts
  // one byte right.
  std::memmove(data + message.length_at + needed, data + message.length_at + message.reserved,
               length);
  size_ = size_ + needed - message.reserved;
  PutVarint(data + message.length_at, length);
}

}  // namespace tallwick::platform::telemetry::otlp
