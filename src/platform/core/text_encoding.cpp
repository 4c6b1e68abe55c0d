/*
 * Maps charset names to the three supported encodings and converts bytes in them to UTF-8.
 * FindTextEncoding scans the alias table, comparing names without regard to ASCII case.
 * DecodeToUtf8 sends UTF-8 input to DecodeUtf8Text, which validates each sequence and copies the
 * well-formed ones; ASCII and Latin-1 are converted byte by byte.
 */
#include "platform/core/text_encoding.h"

#include <array>

#include "platform/core/text.h"
#include "platform/core/utf8.h"

namespace tallwick::platform {
namespace {

// U+FFFD takes three bytes in UTF-8, so the output can grow past the size reserved for it.
constexpr char32_t kReplacement = 0xFFFD;

struct Alias {
  std::string_view name;
  TextEncoding encoding;
};

// The IANA character-set registry's names and aliases of the three encodings.
constexpr std::array kAliases{
    Alias{"utf-8", TextEncoding::Utf8},
    Alias{"utf8", TextEncoding::Utf8},
    Alias{"csutf8", TextEncoding::Utf8},
    Alias{"us-ascii", TextEncoding::Ascii},
    Alias{"ascii", TextEncoding::Ascii},
    Alias{"us", TextEncoding::Ascii},
    Alias{"ansi_x3.4-1968", TextEncoding::Ascii},
    Alias{"ansi_x3.4-1986", TextEncoding::Ascii},
    Alias{"iso646-us", TextEncoding::Ascii},
    Alias{"iso_646.irv:1991", TextEncoding::Ascii},
    Alias{"iso-ir-6", TextEncoding::Ascii},
    Alias{"ibm367", TextEncoding::Ascii},
    Alias{"cp367", TextEncoding::Ascii},
    Alias{"csascii", TextEncoding::Ascii},
    Alias{"iso-8859-1", TextEncoding::Latin1},
    Alias{"iso8859-1", TextEncoding::Latin1},
    Alias{"iso_8859-1", TextEncoding::Latin1},
    Alias{"iso_8859-1:1987", TextEncoding::Latin1},
    Alias{"iso-ir-100", TextEncoding::Latin1},
    Alias{"latin1", TextEncoding::Latin1},
    Alias{"l1", TextEncoding::Latin1},
    Alias{"ibm819", TextEncoding::Latin1},
    Alias{"cp819", TextEncoding::Latin1},
    Alias{"csisolatin1", TextEncoding::Latin1},
};

// The byte-order mark is removed before validation. Each invalid byte is replaced on its own: C3
// followed by '(' gives U+FFFD and then '('.
std::string DecodeUtf8Text(std::string_view bytes) {
  bytes = SkipUtf8ByteOrderMark(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    const std::size_t length = DecodeUtf8(bytes, i, code_point);
    if (length == 0) {
      AppendUtf8(out, kReplacement);
      ++i;
    } else {
      // Well-formed sequences are copied as their original bytes, not re-encoded from code_point.
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::optional<TextEncoding> FindTextEncoding(std::string_view charset) noexcept {
  // A linear scan of the table; the first name that matches decides.
  for (const Alias& alias : kAliases) {
    if (EqualsIgnoreCase(alias.name, charset)) return alias.encoding;
  }
  return std::nullopt;
}

std::string DecodeToUtf8(std::string_view bytes, TextEncoding encoding) {
  if (encoding == TextEncoding::Utf8) return DecodeUtf8Text(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      // In Latin-1, byte 0xE9 becomes U+00E9 and is written as C3 A9; in ASCII, the same byte
      // becomes U+FFFD.
      AppendUtf8(out, encoding == TextEncoding::Latin1 ? char32_t{byte} : kReplacement);
    }
  }
  return out;
}

}  // namespace tallwick::platform
