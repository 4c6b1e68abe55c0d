#pragma once

// The character encodings that text from a peer may come in (a response's charset), and their
// decoding to UTF-8, the one encoding text has inside the process.

#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform {

enum class TextEncoding {
  Utf8,
  Ascii,   // US-ASCII
  Latin1,  // ISO-8859-1: each byte is the code point of the same value
};

// The encoding of a charset name (the IANA name or one of its aliases, without regard to case:
// "utf-8", "utf8", "us-ascii", "ascii", "iso-8859-1", "latin1", ...); nullopt for any other.
std::optional<TextEncoding> FindTextEncoding(std::string_view charset) noexcept;

// The text as UTF-8. What the encoding cannot hold becomes U+FFFD: each byte that begins no
// well-formed UTF-8 sequence, each byte above 0x7F in ASCII. A UTF-8 byte-order mark at the start
// is dropped.
std::string DecodeToUtf8(std::string_view bytes, TextEncoding encoding);

}  // namespace tallwick::platform
