/*
 * Wraps OpenSSL's host and IP checks: each result becomes a bool, and any queued error is
 * discarded.
 */
#include "platform/crypto/host_name_check.h"

#include <string>

#include "platform/crypto/openssl_util.h"

namespace tallwick::platform::crypto {

std::string_view WithoutTrailingDot(std::string_view host) noexcept {
  // The size check keeps a lone "." unchanged instead of turning it into an empty host.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool MatchesHostName(const Certificate& certificate, std::string_view host) {
  host = WithoutTrailingDot(host);
  if (host.empty()) return false;
  const int result = X509_check_host(certificate.NativeHandle(), host.data(), host.size(),
                                     X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  // No match (0) and error (negative) both give false; the queue is emptied so no entry is blamed
  // on a later call.
  ClearOpenSslErrors();
  return result == 1;
}

bool MatchesIpAddress(const Certificate& certificate, std::string_view address) {
  const std::string text(address);  // X509_check_ip_asc reads a C string
  const int result = X509_check_ip_asc(certificate.NativeHandle(), text.c_str(), 0);
  ClearOpenSslErrors();
  return result == 1;
}

}  // namespace tallwick::platform::crypto
