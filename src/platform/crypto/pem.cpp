/*
 * Reads and writes PEM text. FindPemBlocks scans for BEGIN markers, checks each label with
 * IsValidLabel, looks for the matching END line, and decodes what lies between with DecodeBase64;
 * a failed check only moves the scan on. EncodePem runs the reverse path with its own base64
 * encoder over kBase64Alphabet, breaking lines after 64 characters.
 */
#include "platform/crypto/pem.h"

#include <optional>

namespace tallwick::platform::crypto {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsWhiteSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// RFC 7468: label = [ labelchar *( ["-" / SP] labelchar ) ], labelchar = %x21-2C / %x2E-7E.
bool IsValidLabel(std::string_view label) noexcept {
  // The RFC's two ranges together are the printable characters 0x21 to 0x7E except '-'; an empty
  // label passes, as the grammar allows.
  const auto is_label_char = [](char c) { return c >= 0x21 && c <= 0x7E && c != '-'; };
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (is_label_char(c)) continue;
    // A single '-' or space between two label characters.
    if ((c == '-' || c == ' ') && i > 0 && i + 1 < label.size() && is_label_char(label[i - 1]) &&
        is_label_char(label[i + 1])) {
      continue;
    }
    return false;
  }
  return true;
}

int Base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space anywhere is skipped. Nullopt when the content is not
// valid base64 (a foreign character, padding before the end, a length that is not a multiple of
// four).
std::optional<Bytes> DecodeBase64(std::string_view text) {
  Bytes out;
  // White space is not counted, so this is only an upper estimate.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int count = 0;    // significant characters in the current quantum
  int padding = 0;  // '=' seen so far
  for (const char c : text) {
    if (IsWhiteSpace(c)) continue;
    if (c == '=') {
      // Padding may only fill the third and fourth places of the last quantum.
      if (count + padding < 2 || ++padding > 2) return std::nullopt;
      continue;
    }
    const int v = Base64Value(c);
    // Any data character after '=' fails, as in "QQ=A".
    if (v < 0 || padding > 0) return std::nullopt;
    // Six bits per character, so four characters fill the 24 bits that make three bytes.
    quantum = (quantum << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(quantum >> 16));
      out.push_back(static_cast<std::uint8_t>(quantum >> 8));
      out.push_back(static_cast<std::uint8_t>(quantum));
      quantum = 0;
      count = 0;
    }
  }
  // The last quantum must be complete with its padding: "QQ" and "QQ=" fail, "QQ==" passes, and
  // empty content gives empty bytes.
  if (count + padding != 0 && count + padding != 4) return std::nullopt;
  // Three characters hold 18 bits; shifting by 6 aligns them to 24 bits and yields two bytes. Two
  // characters hold 12 bits, shifted by 12 for one byte.
  if (count == 3) {
    quantum <<= 6;
    out.push_back(static_cast<std::uint8_t>(quantum >> 16));
    out.push_back(static_cast<std::uint8_t>(quantum >> 8));
  } else if (count == 2) {
    quantum <<= 12;
    out.push_back(static_cast<std::uint8_t>(quantum >> 16));
  }
  return out;
}

}  // namespace

std::vector<PemBlock> FindPemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t search_from = 0;
  while (true) {
    const std::size_t begin = text.find(kBeginMarker, search_from);
    if (begin == std::string_view::npos) break;
    // Unless a block is recognised here, the search goes on just after this marker.
    search_from = begin + 1;
    // A marker glued to preceding text, as in "x-----BEGIN ", is skipped.
    if (begin > 0 && !IsWhiteSpace(text[begin - 1])) continue;

    const std::size_t label_start = begin + kBeginMarker.size();
    const std::size_t label_end = text.find(kDashes, label_start);
    // Without "-----" after this marker, no later marker can have a closing label either.
    if (label_end == std::string_view::npos) break;
    const std::string_view label = text.substr(label_start, label_end - label_start);
    if (!IsValidLabel(label)) continue;

    std::string end_line;
    end_line.reserve(kEndMarker.size() + label.size() + kDashes.size());
    end_line.append(kEndMarker).append(label).append(kDashes);
    const std::size_t content_start = label_end + kDashes.size();
    // The first exact END line for this label closes the block; the content includes the rest of
    // the BEGIN line, which the decoder sees only as white space.
    const std::size_t end = text.find(end_line, content_start);
    // A BEGIN with no END is dropped, but a later BEGIN may still form a block.
    if (end == std::string_view::npos) continue;
    const std::size_t after = end + end_line.size();
    if (after < text.size() && !IsWhiteSpace(text[after])) continue;

    auto content = DecodeBase64(text.substr(content_start, end - content_start));
    if (!content) continue;
    blocks.push_back(PemBlock{std::string(label), std::move(*content)});
    // The scan resumes after the END line, so nothing inside a recognised block is searched again.
    search_from = after;
  }
  return blocks;
}

std::string EncodePem(std::string_view label, ByteView content) {
  std::string out;
  // An estimate: 4/3 for base64, one newline per 48 input bytes (64 output characters), the label
  // twice, plus the markers.
  out.reserve(content.size() * 4 / 3 + content.size() / 48 + 2 * label.size() + 40);
  out.append(kBeginMarker).append(label).append(kDashes).push_back('\n');
  std::size_t line_length = 0;
  // A newline follows every 64th character, whatever the group boundaries.
  const auto put = [&](char c) {
    out.push_back(c);
    if (++line_length == 64) {
      out.push_back('\n');
      line_length = 0;
    }
  };
  std::size_t i = 0;
  // Whole three-byte groups first; four bytes give one group here and one byte left over.
  for (; i + 3 <= content.size(); i += 3) {
    const std::uint32_t q = (static_cast<std::uint32_t>(content[i]) << 16) |
                            (static_cast<std::uint32_t>(content[i + 1]) << 8) | content[i + 2];
    put(kBase64Alphabet[(q >> 18) & 63]);
    put(kBase64Alphabet[(q >> 12) & 63]);
    put(kBase64Alphabet[(q >> 6) & 63]);
    put(kBase64Alphabet[q & 63]);
  }
  // One leftover byte gives two characters and "==", two bytes give three characters and "=".
  if (const std::size_t rest = content.size() - i; rest > 0) {
    std::uint32_t q = static_cast<std::uint32_t>(content[i]) << 16;
    if (rest == 2) q |= static_cast<std::uint32_t>(content[i + 1]) << 8;
    put(kBase64Alphabet[(q >> 18) & 63]);
    put(kBase64Alphabet[(q >> 12) & 63]);
    put(rest == 2 ? kBase64Alphabet[(q >> 6) & 63] : '=');
    put('=');
  }
  // A final newline only when the last line is partial; empty content puts the END line right
  // after the BEGIN line.
  if (line_length != 0) out.push_back('\n');
  out.append(kEndMarker).append(label).append(kDashes).push_back('\n');
  return out;
}

}  // namespace tallwick::platform::crypto
