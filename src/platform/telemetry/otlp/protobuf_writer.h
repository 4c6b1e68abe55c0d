#pragma once

// Writes protobuf wire format straight into a byte string, without message objects: tags,
// varints, fixed-width numbers, strings and bytes, and nested messages whose length is written
// in front of them once their end is known. The caller decides which fields to leave out (proto3
// leaves out zero and empty scalars; a set oneof member or sub-message is always written).
//
// A nested message reserves room for its length (its likely size, so that the length's varint
// usually fills it exactly) and closes by writing the length there; when the varint turns out
// longer or shorter, the message's bytes are moved by the difference.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tallwick::platform::telemetry::otlp {

class ProtobufWriter {
 public:
  // Writes into `out` from its start, using its whole size as room (and growing it when that is
  // not enough); when the writer goes, `out` is trimmed to what was written.
  explicit ProtobufWriter(std::string& out) noexcept : out_(out) {}
  ProtobufWriter(const ProtobufWriter&) = delete;
  ProtobufWriter& operator=(const ProtobufWriter&) = delete;
  ~ProtobufWriter() { out_.resize(size_); }

  // A nested message being written.
  struct Nested {
    std::size_t length_at;
    std::size_t reserved;
  };

  // Writes fields into room taken at once: for a small message whose size is known, one check
  // for room instead of one per field. Only between Open and Close, with nothing else written
  // meanwhile.
  class Fields {
   public:
    void Varint(std::uint32_t field, std::uint64_t value) noexcept {
      at_ = PutVarint(PutVarint(at_, Key(field, kVarintType)), value);
    }
    void Fixed64(std::uint32_t field, std::uint64_t value) noexcept {
      at_ = PutFixed(PutVarint(at_, Key(field, kFixed64Type)), value, 8);
    }
    void Fixed32(std::uint32_t field, std::uint32_t value) noexcept {
      at_ = PutFixed(PutVarint(at_, Key(field, kFixed32Type)), value, 4);
    }
    // Bytes, or text that is valid UTF-8.
    void LengthDelimited(std::uint32_t field, std::string_view bytes) noexcept {
      at_ = PutVarint(PutVarint(at_, Key(field, kLengthType)), bytes.size());
      std::memcpy(at_, bytes.data(), bytes.size());
      at_ += bytes.size();
    }
    // A sub-message of `length` bytes, whose fields follow.
    void Message(std::uint32_t field, std::size_t length) noexcept {
      at_ = PutVarint(PutVarint(at_, Key(field, kLengthType)), length);
    }

   private:
    friend class ProtobufWriter;
    explicit Fields(char* at) noexcept : at_(at) {}
    char* at_;
  };
  // `count`: at most what the fields take (FieldSize functions below, plus kMaxFieldHead for
  // the head of an enclosing message).
  Fields Open(std::size_t count) { return Fields(Room(count)); }
  void Close(Fields fields) noexcept { Advance(fields.at_); }
  // A tag and a varint at most (5 and 10 bytes).
  static constexpr std::size_t kMaxFieldHead = 15;

  // Wire type 0: uint64, int64 (two's complement), enums and bools.
  void Varint(std::uint32_t field, std::uint64_t value) {
    Fields fields = Open(kMaxFieldHead);
    fields.Varint(field, value);
    Close(fields);
  }
  // Wire type 5 and 1.
  void Fixed32(std::uint32_t field, std::uint32_t value) {
    Fields fields = Open(kMaxFieldHead);
    fields.Fixed32(field, value);
    Close(fields);
  }
  void Fixed64(std::uint32_t field, std::uint64_t value) {
    Fields fields = Open(kMaxFieldHead);
    fields.Fixed64(field, value);
    Close(fields);
  }
  void Double(std::uint32_t field, double value) {
    Fixed64(field, std::bit_cast<std::uint64_t>(value));
  }
  // A string field. Invalid UTF-8 (proto3 strings must be valid, and decoders may refuse the
  // whole message otherwise) is written with each bad byte replaced by U+FFFD.
  void String(std::uint32_t field, std::string_view text);
  // A string field whose text is known to be valid UTF-8 (checked by ValidUtf8, or when it was
  // compiled).
  void ValidString(std::uint32_t field, std::string_view text) { LengthDelimited(field, text); }
  // `text` when it is valid UTF-8, else its copy in `storage` with each bad byte replaced by
  // U+FFFD: what String writes.
  static std::string_view ValidUtf8(std::string_view text, std::string& storage) {
    return IsAscii(text) ? text : NonAsciiValidUtf8(text, storage);
  }
  void Bytes(std::uint32_t field, std::span<const std::uint8_t> bytes) {
    LengthDelimited(field,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Opens a sub-message; `expected_length_bytes` (1 to 5) is the room reserved for its length:
  // 1 for messages under 128 bytes, 2 under 16 KiB, 3 under 2 MiB.
  Nested BeginMessage(std::uint32_t field, std::size_t expected_length_bytes) {
    char* at = Room(kMaxTag + expected_length_bytes);
    Advance(PutVarint(at, Key(field, kLengthType)));
    const Nested message{size_, expected_length_bytes};
    size_ += expected_length_bytes;
    return message;
  }
  void EndMessage(Nested message) {
    const std::size_t length = size_ - message.length_at - message.reserved;
    if (VarintSize(length) != message.reserved) {
      MoveBody(message, length);
    } else {
      PutVarint(out_.data() + message.length_at, length);
    }
  }

  // The bytes a field takes on the wire: a varint, and a length-delimited field (string, bytes,
  // sub-message) whose body has `length` bytes.
  static std::size_t VarintFieldSize(std::uint32_t field, std::uint64_t value) noexcept {
    return VarintSize(Key(field, kVarintType)) + VarintSize(value);
  }
  static std::size_t LengthDelimitedFieldSize(std::uint32_t field, std::size_t length) noexcept {
    return VarintSize(Key(field, kLengthType)) + VarintSize(length) + length;
  }
  static std::size_t Fixed64FieldSize(std::uint32_t field) noexcept {
    return VarintSize(Key(field, kFixed64Type)) + 8;
  }

  // The bytes of a varint.
  static std::size_t VarintSize(std::uint64_t value) noexcept {
    // 7 bits a byte; zero takes one.
    return static_cast<std::size_t>((std::bit_width(value | 1) + 6) / 7);
  }

 private:
  static constexpr std::uint32_t kVarintType = 0;
  static constexpr std::uint32_t kFixed64Type = 1;
  static constexpr std::uint32_t kLengthType = 2;
  static constexpr std::uint32_t kFixed32Type = 5;
  static constexpr std::size_t kMaxTag = 5;

  static std::uint64_t Key(std::uint32_t field, std::uint32_t wire_type) noexcept {
    return (static_cast<std::uint64_t>(field) << 3) | wire_type;
  }
  static char* PutVarint(char* out, std::uint64_t value) noexcept {
    while (value >= 0x80) {
      *out++ = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
  }
  static char* PutFixed(char* out, std::uint64_t value, int width) noexcept {
    for (int i = 0; i < width; ++i, value >>= 8)
      *out++ = static_cast<char>(value & 0xFF);
    return out;
  }

  // At least `count` writable bytes at the end of what was written.
  char* Room(std::size_t count) {
    if (out_.size() - size_ < count) Grow(count);
    return out_.data() + size_;
  }
  void Advance(const char* end) noexcept { size_ = static_cast<std::size_t>(end - out_.data()); }
  void Grow(std::size_t count);

  template <typename Word>
  static std::uint64_t Load(const char* at) noexcept {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
  }

  static bool IsAscii(std::string_view text) noexcept {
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
  // ValidUtf8 for text with a byte past ASCII.
  static std::string_view NonAsciiValidUtf8(std::string_view text, std::string& storage);

  void LengthDelimited(std::uint32_t field, std::string_view bytes) {
    Fields fields = Open(kMaxFieldHead + bytes.size());
    fields.LengthDelimited(field, bytes);
    Close(fields);
  }
  // Ends a message whose length does not fit the room reserved for it.
  void MoveBody(Nested message, std::size_t length);

  std::string& out_;
  std::size_t size_ = 0;
};

}  // namespace tallwick::platform::telemetry::otlp
