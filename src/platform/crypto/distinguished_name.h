#pragma once

// X.500 distinguished names as the builders take them.

#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::crypto {

struct NameAttribute {
  std::string type;   // a short name OpenSSL knows ("CN", "O", "OU", "C", ...) or a dotted OID
  std::string value;  // UTF-8

  friend bool operator==(const NameAttribute&, const NameAttribute&) = default;
};

// A distinguished name of single-valued relative distinguished names, in the order of its text
// form (RFC 4514): the most specific attribute first, as in "CN=worker-1, O=Tallwick". The
// encoded name holds them in the reverse order, so the text form printed from a certificate
// (Certificate::Subject) reads the same as the text it was built from.
class DistinguishedName {
 public:
  DistinguishedName() = default;
  explicit DistinguishedName(std::vector<NameAttribute> attributes)
      : attributes_(std::move(attributes)) {}

  // "CN=" + common_name.
  static DistinguishedName CommonName(std::string common_name);

  // Parses the RFC 4514 text form: attributes "type=value" separated by ',' (or ';'), white space
  // around types and values ignored, values either double-quoted or with the special characters
  // escaped by '\' (also as "\xx" hex pairs). Multi-valued RDNs ('+') are not supported. Throws
  // ArgumentError naming "name" on malformed text.
  static DistinguishedName Parse(std::string_view text);

  DistinguishedName& Add(std::string type, std::string value);

  const std::vector<NameAttribute>& Attributes() const noexcept { return attributes_; }
  bool Empty() const noexcept { return attributes_.empty(); }

  // The RFC 4514 text with ", " between attributes.
  std::string ToString() const;

  friend bool operator==(const DistinguishedName&, const DistinguishedName&) = default;

 private:
  std::vector<NameAttribute> attributes_;
};

}  // namespace tallwick::platform::crypto
