#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::platform::net {

// An absolute URI (RFC 3986) in canonical form: scheme and host in lower case, the scheme's
// default port dropped, an empty path of a URI with an authority written as "/", dot segments
// removed and percent-encodings normalised.
class Uri {
 public:
  // Nullopt unless text is an absolute URI (a scheme followed by ':'; a fragment is allowed).
  static std::optional<Uri> TryCreateAbsolute(std::string_view text);

  const std::string& ToString() const noexcept { return text_; }
  std::string Scheme() const;
  std::string Host() const;  // without brackets for IPv6 literals
  // The explicit port, else the scheme's default (443 for https/wss, 80 for http/ws), else 0.
  int Port() const;
  std::string PathAndQuery() const;
  bool IsHttps() const;

  // Resolves a reference against this URI: a reference that begins with "/" replaces the path,
  // any other relative reference keeps this URI's path up to its last "/".
  Uri Resolve(std::string_view reference) const;

  friend bool operator==(const Uri& a, const Uri& b) noexcept { return a.text_ == b.text_; }

 private:
  explicit Uri(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Percent-encodes every byte outside RFC 3986's unreserved set (letters, digits, "-", ".", "_",
// "~") as "%XX" with upper-case digits, so the result is one path segment (or query value) whatever
// it holds: "/", "?", "#" and "%" included. UTF-8 text comes out percent-encoded as UTF-8.
std::string EscapeDataString(std::string_view text);

}  // namespace tallwick::platform::net
