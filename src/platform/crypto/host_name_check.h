#pragma once

// Whether a certificate names a host (the check a TLS client makes on the server's certificate).

#include <string_view>

#include "platform/crypto/certificate.h"

namespace tallwick::platform::crypto {

// Whether the certificate names this DNS host: one of its subject alternative DNS names, or its
// subject's common name when it has no DNS name. A wildcard matches only as the whole left-most
// label and covers exactly one label. Case is ignored; one trailing '.' on `host` is ignored.
bool MatchesHostName(const Certificate& certificate, std::string_view host);

// Whether the certificate names this IPv4 or IPv6 address (text) among its subject alternative
// names. False when `address` is not an IP address.
bool MatchesIpAddress(const Certificate& certificate, std::string_view address);

// `host` without one trailing '.', the form in which the checks above compare it.
std::string_view WithoutTrailingDot(std::string_view host) noexcept;

}  // namespace tallwick::platform::crypto
