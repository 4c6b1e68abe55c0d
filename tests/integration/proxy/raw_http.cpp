/*
 * Frames HTTP/1.1 messages in raw bytes for the proxy tests' peers. ParseMessage finds the head at
 * the first CRLFCRLF, reads Transfer-Encoding and Content-Length through FieldValue, and hands a
 * chunked body to Dechunk. ResponseStatuses calls ParseMessage again and again, advancing by each
 * message's wire_size, and reads each start line with StatusOf. The functions keep no state
 * between calls, so a caller may reparse the same growing buffer each time more bytes arrive.
 */
#include "raw_http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace tallwick::testing::raw_http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Casts through unsigned char because std::tolower is undefined for negative values other than
// EOF, and a plain char holding a byte above 0x7F can be negative.
char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool EqualIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Strips only spaces and tabs, the whitespace allowed around field values and chunk sizes; CR and
// LF are left in place.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Removes the chunked framing of the body at the start of `data`: the body's bytes and where the
// framing ended, or NeedMore / Malformed.
Framing Dechunk(std::string_view data, Message& message, std::size_t& used) {
  // Worked example: "5\r\nhello\r\n0\r\n\r\n" reads size 5 and appends "hello" once 10 bytes are
  // present. It then reads size 0 at offset 10, finds the empty line at 13, and sets used to 15
  // with empty trailers. Chunks already appended stay in message.body on NeedMore; ParseMessage
  // starts from a fresh Message on each call, so reparsing does not double them.
  std::size_t at = 0;
  for (;;) {
    const std::size_t eol = data.find(kCrlf, at);
    if (eol == std::string_view::npos) return Framing::NeedMore;
    std::string_view size_text = data.substr(at, eol - at);
    size_text = size_text.substr(0, size_text.find(';'));  // chunk extensions
    size_text = Trim(size_text);
    std::uint64_t size = 0;
    const auto [end, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // from_chars stops early on a size such as "5zz", so the end check is what rejects trailing
    // junk.
    if (error != std::errc() || end != size_text.data() + size_text.size() || size_text.empty())
      return Framing::Malformed;
    at = eol + 2;
    if (size == 0) {
      // Trailer fields up to an empty line.
      const std::size_t trailer_start = at;
      for (;;) {
        const std::size_t line_end = data.find(kCrlf, at);
        if (line_end == std::string_view::npos) return Framing::NeedMore;
        // The trailer section runs to the first empty line, and each trailer line keeps its CRLF:
        // "X: 1\r\n\r\n" stores "X: 1\r\n", and used points past the final CRLF.
        if (line_end == at) {
          message.trailers.assign(data.substr(trailer_start, at - trailer_start));
          used = at + 2;
          return Framing::Complete;
        }
        at = line_end + 2;
      }
    }
    // Waits until the chunk data and its closing CRLF have all arrived before reading either.
    if (data.size() < at + size + 2) return Framing::NeedMore;
    message.body.append(data.substr(at, size));
    if (data.substr(at + size, 2) != kCrlf) return Framing::Malformed;
    at += size + 2;
  }
}

}  // namespace

// An empty part makes std::search return text.begin(), so it counts as found unless text is empty
// too.
bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) { return Lower(x) == Lower(y); }) != text.end();
}

std::optional<std::string> FieldValue(std::string_view head, std::string_view name) {
  std::optional<std::string> joined;
  // Starts at the start line's CRLF so that the start line, which may hold a colon, is never read
  // as a field. The loop stops at the empty line because at + 2 then reaches the head's size.
  // Duplicates are joined in order: "Host: a" then "host: b" give "a, b".
  std::size_t at = head.find(kCrlf);  // past the start line
  while (at != std::string_view::npos && at + 2 < head.size()) {
    at += 2;
    const std::size_t eol = head.find(kCrlf, at);
    const std::string_view line = head.substr(at, eol - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualIgnoreCase(line.substr(0, colon), name)) {
      const std::string_view value = Trim(line.substr(colon + 1));
      joined = joined ? *joined + ", " + std::string(value) : std::string(value);
    }
    at = eol;
  }
  return joined;
}

int StatusOf(std::string_view start_line) {
  // Only "HTTP/1.x NNN" counts: byte 8 must be the space and bytes 9 to 11 three digits. "HTTP/1.1
  // 200 OK" gives 200, while "HTTP/1.1 2x0" gives 0 because from_chars stops before byte 12.
  if (!start_line.starts_with("HTTP/1.") || start_line.size() < 12 || start_line[8] != ' ')
    return 0;
  int status = 0;
  const auto [end, error] = std::from_chars(start_line.data() + 9, start_line.data() + 12, status);
  return error == std::errc() && end == start_line.data() + 12 ? status : 0;
}

Parsed ParseMessage(std::string_view data, Kind kind, bool closed) {
  Parsed parsed;
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // With no complete head, a closed connection that sent some bytes is Truncated. Empty data
    // stays NeedMore even when closed, which both callers treat as nothing left to read.
    parsed.framing = closed && !data.empty() ? Framing::Truncated : Framing::NeedMore;
    return parsed;
  }
  Message& message = parsed.message;
  message.head.assign(data.substr(0, head_end + 4));
  message.start_line.assign(data.substr(0, data.find(kCrlf)));
  const std::string_view rest = data.substr(head_end + 4);

  // A body with no length framing lasts to the connection's end. It is complete only once closed
  // is set, and then it takes every remaining byte, with wire_size covering all of data.
  const auto until_close = [&]() -> const Parsed& {
    parsed.framing = closed ? Framing::Complete : Framing::NeedMore;
    if (closed) {
      message.body.assign(rest);
      message.wire_size = data.size();
    }
    return parsed;
  };
  // Transfer-Encoding is checked before Content-Length, and only the last coding decides: "gzip,
  // chunked" is dechunked, while "chunked, gzip" runs until close.
  if (const auto codings = FieldValue(message.head, "Transfer-Encoding")) {
    const std::string_view list = *codings;
    const std::size_t comma = list.rfind(',');
    const std::string_view last =
        Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
    if (!EqualIgnoreCase(last, "chunked")) return until_close();
    std::size_t used = 0;
    parsed.framing = Dechunk(rest, message, used);
    if (parsed.framing == Framing::NeedMore && closed) parsed.framing = Framing::Truncated;
    // wire_size is set even when the framing is not Complete; with used still 0 it then covers
    // only the head.
    message.wire_size = head_end + 4 + used;
    return parsed;
  }
  if (const auto length_text = FieldValue(message.head, "Content-Length")) {
    std::size_t length = 0;
    const auto [end, error] =
        std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    // The joined value must be a single decimal number. Two fields "5" and "5" join to "5, 5",
    // from_chars stops after the first 5, and the message is Malformed.
    if (error != std::errc() || end != length_text->data() + length_text->size()) {
      parsed.framing = Framing::Malformed;
      return parsed;
    }
    // Bytes past length are left in data for the next message; only length bytes become the body.
    if (rest.size() < length) {
      parsed.framing = closed ? Framing::Truncated : Framing::NeedMore;
      return parsed;
    }
    message.body.assign(rest.substr(0, length));
    message.wire_size = head_end + 4 + length;
    parsed.framing = Framing::Complete;
    return parsed;
  }
  const int status = kind == Kind::Response ? StatusOf(message.start_line) : 0;
  // Without either field, requests and the responses that cannot carry a body (1xx, 204, 304) end
  // at the head; every other response runs until close.
  if (kind == Kind::Request || (status >= 100 && status < 200) || status == 204 || status == 304) {
    message.wire_size = head_end + 4;
    parsed.framing = Framing::Complete;
    return parsed;
  }
  return until_close();
}

std::vector<int> ResponseStatuses(std::string_view data, bool closed) {
  std::vector<int> statuses;
  // Each pass parses the next response and advances past its wire_size. A body that runs until
  // close consumes the rest of data once closed is set, so the loop then ends.
  while (!data.empty()) {
    const Parsed parsed = ParseMessage(data, Kind::Response, closed);
    // A message that is incomplete on a still-open connection is left out of the list.
    if (parsed.framing == Framing::NeedMore) break;
    const int status = StatusOf(parsed.message.start_line);
    // Bytes with no head on a closed connection come back Truncated with an empty start line, so
    // the status is 0 and a 0 is recorded.
    if (parsed.framing == Framing::Malformed || status == 0) {
      statuses.push_back(0);
      break;
    }
    statuses.push_back(status);
    // No next message can be found after a 101, whose bytes belong to another protocol, or after a
    // truncated message, which has no end to advance from.
    if (parsed.framing == Framing::Truncated || status == 101) break;
    data.remove_prefix(parsed.message.wire_size);
  }
  return statuses;
}

}  // namespace tallwick::testing::raw_http
