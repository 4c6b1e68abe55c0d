/*
 * Collects the fields of one decoded HTTP/2 request header block, keeping the four pseudo-headers
 * apart from the regular fields and counting every field against the header-list limit, then
 * checks method, scheme, path, authority and content-length and moves the result into an
 * HttpRequest. AddField is called once per field in arrival order, then Finish once. Finish moves
 * the builder's strings out, so the builder cannot be used again afterwards. Once a block passes
 * the limit, fields stop being stored but are still counted, so the verdict is 431 unless the
 * excess reaches the abusive slack.
 */
#include "platform/http/server/http2/request_head.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/http/common/http_chars.h"
#include "platform/http/common/request_target.h"

namespace tallwick::platform::http::http2 {
namespace {

// Per field, as HPACK and SETTINGS_MAX_HEADER_LIST_SIZE count it.
constexpr std::size_t kFieldOverhead = 32;
// Past this many bytes over the limit a header block is no longer a mistake.
constexpr std::size_t kAbusiveSlack = 64 * 1024;

bool IsAlpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsScheme(std::string_view text) noexcept {
  if (text.empty() || !IsAlpha(text[0])) return false;
  for (const char c : text) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// host [ ":" port ] with a reg-name, IPv4 or IP-literal host; no userinfo (RFC 9113, 8.3.1).
bool IsAuthority(std::string_view text) noexcept {
  // Only the character set is checked, not the structure: ASCII letters and digits, unreserved and
  // sub-delim characters, ':' for the port, brackets for IP literals and '%' pass. '@' fails,
  // which refuses userinfo, but a value such as "a:b:c" is accepted.
  if (text.empty()) return false;
  for (const char c : text) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// HTTP/2 carries the origin form, or "*" (RFC 9113, 8.3.1): never the absolute form HTTP/1.1
// proxies send. ParseRequestTarget refuses what is not visible; bytes above 0x7F pass as sent.
bool IsPathValue(std::string_view path) noexcept {
  return path == "*" || path.starts_with('/');
}

// RFC 9113, 8.2.3: an HTTP/2 client may split the cookie field; HTTP/1.1 semantics need one.
void JoinCookieFields(HttpHeaders& headers) {
  // Counting first avoids rebuilding the headers in the common case of zero or one cookie field.
  std::size_t count = 0;
  for (const auto& [name, value] : headers) {
    if (name == "cookie") ++count;
  }
  if (count < 2) return;
  std::string joined;
  for (const auto& [name, value] : headers) {
    if (name != "cookie") continue;
    if (!joined.empty()) joined += "; ";
    joined += value;
  }
  // The joined value takes the position of the first cookie field. For example, fields a,
  // cookie:x, b, cookie:y become a, cookie:"x; y", b.
  HttpHeaders rebuilt;
  bool placed = false;
  for (const auto& [name, value] : headers) {
    if (name != "cookie") {
      rebuilt.Add(name, value);
    } else if (!placed) {
      rebuilt.Add("cookie", std::move(joined));
      placed = true;
    }
  }
  headers = std::move(rebuilt);
}

}  // namespace

bool RequestHeadBuilder::AddField(std::string_view name, std::string_view value) {
  // Every field counts, pseudo-headers included. For example, "cookie" with a 100-byte value adds
  // 6 + 100 + 32 = 138 bytes.
  total_ += name.size() + value.size() + kFieldOverhead;
  if (total_ > limit_) {
    // The kept fields are cleared once, on the first overflow, so memory stops growing; later
    // fields only raise total_.
    if (!too_large_) {
      too_large_ = true;
      headers_.Clear();
    }
    // With a 16384-byte limit, a total up to 16384 + 65536 = 81920 still returns true, and 81921
    // returns false.
    return total_ <= limit_ + kAbusiveSlack;
  }
  // A repeated pseudo-header overwrites the earlier value, and any other name starting with ':' is
  // dropped without error.
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      method_ = value;
    } else if (name == ":scheme") {
      scheme_ = value;
    } else if (name == ":authority") {
      authority_ = value;
      has_authority_ = true;
    } else if (name == ":path") {
      path_ = value;
    }
    return true;
  }
  headers_.Add(std::string(name), std::string(value));
  return true;
}

RequestHeadVerdict RequestHeadBuilder::Finish(HttpRequest& request, bool connection_is_tls) {
  // Too-large is checked first, because the fields were cleared and every later check would see an
  // empty block.
  if (too_large_) return RequestHeadVerdict::kHeadersTooLarge;
  if (!IsToken(method_)) return RequestHeadVerdict::kMalformed;
  if (IsConnectMethod(method_)) return RequestHeadVerdict::kNotImplemented;
  if (!IsScheme(scheme_) || !IsPathValue(path_)) return RequestHeadVerdict::kMalformed;
  // The same decoding and normalisation as HTTP/1.1 request targets.
  RequestTarget target;
  if (!ParseRequestTarget(path_, method_, target)) return RequestHeadVerdict::kMalformed;

  const auto host = headers_.Get("host");
  // When both :authority and host are present, they must match ignoring case. When only host is
  // present, it stands in for the authority. When neither is present, the authority stays empty
  // and is not checked.
  if (has_authority_) {
    if (host && !EqualsIgnoreCase(*host, authority_)) return RequestHeadVerdict::kMalformed;
  } else if (host) {
    authority_ = std::string(*host);
  }
  if (!authority_.empty() && !IsAuthority(authority_)) return RequestHeadVerdict::kMalformed;

  std::optional<std::int64_t> content_length;
  // from_chars rejects overflow and any trailing byte. For example, "12a" stops at 'a', so end is
  // not the end and the request is malformed; a leading '-' parses but fails value < 0.
  if (const auto text = headers_.Get("content-length")) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value < 0) {
      return RequestHeadVerdict::kMalformed;
    }
    content_length = value;
  }
  // Cookies are joined only after every check has passed, so a rejected request costs no rebuild.
  JoinCookieFields(headers_);

  request.method = std::move(method_);
  request.scheme = connection_is_tls ? "https" : "http";
  request.authority = std::move(authority_);
  request.path = std::move(target.path);
  request.query = std::move(target.query);
  request.raw_target = std::move(path_);
  request.version = HttpVersion::Http2;
  request.headers = std::move(headers_);
  request.content_length = content_length;
  request.is_upgrade = false;
  request.is_websocket = false;
  return RequestHeadVerdict::kAccepted;
}

}  // namespace tallwick::platform::http::http2
