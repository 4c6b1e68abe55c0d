/*
 * Rebuilds a query string with sensitive values hidden. The query is split on "&" and "=", and
 * names and values are decoded. Values are grouped by name, ignoring case, and each group is
 * encoded again. A first pass only looks for a matching name, so a query with none comes back
 * unchanged and is not rebuilt.
 */
#include "worker/observability/query_string_redactor.h"

#include <cstdint>
#include <vector>

#include "platform/core/text.h"
#include "platform/core/utf8.h"

namespace tallwick::worker::observability {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

// -1 marks a character that is not a hex digit.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "%XY" escape at `at`, or -1 when there is none.
int EscapedByte(std::string_view text, std::size_t at) noexcept {
  // Needs two characters after the '%'; a trailing "%4" or "%" is therefore copied literally.
  // Example: "%4a" gives 4*16+10 = 74.
  if (at + 2 >= text.size() || text[at] != '%') return -1;
  const int high = HexValue(text[at + 1]);
  const int low = HexValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// "+" becomes a blank and percent-escapes are decoded; a run of escapes is kept as UTF-8 where it
// forms it, and an escaped byte that does not stays as its three characters.
void Decode(std::string_view text, std::string& out) {
  out.clear();
  // Kept per thread and reused, so repeated calls do not allocate a fresh buffer.
  thread_local std::string run;  // the bytes of one run of escapes
  std::size_t i = 0;
  while (i < text.size()) {
    if (EscapedByte(text, i) < 0) {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
      ++i;
      continue;
    }
    const std::size_t start = i;
    run.clear();
    // Gathers a whole run of adjacent escapes, so that a multi-byte character such as "%C3%A9" can
    // be checked as one sequence.
    for (int byte = EscapedByte(text, i); byte >= 0; byte = EscapedByte(text, i)) {
      run.push_back(static_cast<char>(byte));
      i += 3;
    }
    for (std::size_t at = 0; at < run.size();) {
      char32_t code_point = 0;
      const std::size_t length = platform::DecodeUtf8(run, at, code_point);
      // A length of 0 means no UTF-8 sequence starts at `at`. Each run byte came from exactly
      // three characters, so start + at*3 is that byte's original "%XY".
      if (length == 0) {
        out.append(text.data() + start + at * 3, 3);
        ++at;
        continue;
      }
      out.append(run.data() + at, length);
      at += length;
    }
  }
}

bool IsKey(std::string_view name, std::span<const std::string> keys) noexcept {
  for (const std::string& key : keys)
    if (platform::EqualsIgnoreCase(name, key)) return true;
  return false;
}

// Characters copied unescaped; every other byte, including "&", "=" and blank, is written as
// "%XY".
bool LeftAsIs(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case '@':
      return true;
    default:
      return false;
  }
}

// Escapes byte by byte with uppercase hex: a blank gives "%20", and "é" (UTF-8 C3 A9) gives
// "%C3%A9".
void Encode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (LeftAsIs(c)) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
}

// Calls visit(name, value) for every non-empty "&"-separated segment, split at its first "=".
template <class Visit>
void ForEachSegment(std::string_view query, Visit&& visit) {
  // Empty segments such as the middle of "a=1&&b=2" are skipped. A segment without "=" gets an
  // empty value; "=x" gets an empty name.
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view segment = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (segment.empty()) continue;
    const std::size_t equals = segment.find('=');
    visit(segment.substr(0, equals),
          equals == std::string_view::npos ? std::string_view() : segment.substr(equals + 1));
  }
}

}  // namespace

std::string_view QueryStringRedactor::Redact(std::string_view query,
                                             std::span<const std::string> keys,
                                             std::string& storage) {
  // Nothing to match against, so the query is returned as given, with no copy.
  if (query.empty() || keys.empty()) return query;
  const std::string_view rest = query.front() == '?' ? query.substr(1) : query;

  thread_local std::string decoded;
  bool any = false;
  // ForEachSegment still walks every segment; `any` only stops further decoding once one name has
  // matched.
  ForEachSegment(rest, [&](std::string_view name, std::string_view) {
    if (any) return;
    Decode(name, decoded);
    any = IsKey(decoded, keys);
  });
  if (!any) return query;

  struct Group {
    std::string name;
    std::vector<std::string> values;
  };
  std::vector<Group> groups;
  // Example with key "tok": "?a=1&A=2&tok=x" yields groups a:[1,2] and tok:[x], so the result is
  // "?a=1,2&tok=REDACTED".
  ForEachSegment(rest, [&](std::string_view name, std::string_view value) {
    Decode(name, decoded);
    Group* group = nullptr;
    for (Group& g : groups) {
      if (platform::EqualsIgnoreCase(g.name, decoded)) {
        group = &g;
        break;
      }
    }
    // Group{decoded, {}} copies the name here, before `decoded` is overwritten by the value below.
    if (group == nullptr) group = &groups.emplace_back(Group{decoded, {}});
    Decode(value, decoded);
    group->values.push_back(decoded);
  });

  storage.clear();
  storage.push_back('?');
  bool first = true;
  for (const Group& group : groups) {
    if (!first) storage.push_back('&');
    first = false;
    Encode(group.name, storage);
    storage.push_back('=');
    // Every value of a matching name collapses into one "REDACTED", however many occurrences there
    // were.
    if (IsKey(group.name, keys)) {
      storage.append(kRedacted);
      continue;
    }
    for (std::size_t i = 0; i < group.values.size(); ++i) {
      if (i > 0) storage.push_back(',');
      Encode(group.values[i], storage);
    }
  }
  // The view points into `storage`, so it stays valid only until the caller changes or destroys
  // that string.
  return storage;
}

}  // namespace tallwick::worker::observability
