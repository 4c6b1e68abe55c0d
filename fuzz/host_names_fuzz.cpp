// Fuzzes the host-name helpers against each other. A site's host name is bound by the worker's
// snapshot under WorkerHostMatcher::NormalizeHost and handed, trimmed, to the proxy engine, whose
// router parses it with HostPattern::Parse and matches request hosts (HostOfAuthority) against it.
// Both sides must agree: when the snapshot serves a request's host from a site, that site's route
// matches the host too (and for exact names the other way round), or a request is guarded as one
// site and routed as none.
//
// Also: normalisation is idempotent and leaves no trailing dot or ASCII capital; a normalised
// exact name finds itself; FindMatch answers only the key that serves the host; a bounded
// wildcard is a wildcard host pattern; and a certificate that names a DNS name matches it in any
// letter case and with one trailing dot, the way an upstream's certificate is checked.
//
// Input layout: a site's host name, "\n", a request's authority (the host name again if absent).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "models/host_name_validator.h"
#include "platform/core/date_time_offset.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/crypto/certificate_builder.h"
#include "platform/crypto/host_name_check.h"
#include "platform/http/server/routing/endpoint.h"
#include "worker/state/host_map.h"
#include "worker/state/worker_host_matcher.h"

namespace {

using tallwick::fuzz::Check;
using namespace tallwick;
using platform::http::HostPattern;
using worker::state::WorkerHostMatcher;

// Visible ASCII: a request host as the HTTP parsers let it through, without the non-ASCII letters
// whose case only the worker's normalisation folds.
bool IsVisibleAscii(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool HasUpperAscii(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::optional<HostPattern> TryParse(std::string_view text) {
  try {
    return HostPattern::Parse(text);
  } catch (const platform::ArgumentError&) {
    return std::nullopt;
  }
}

// A pattern's "*" is only ever a whole left-most label.
bool HasOnlyALeadingWildcard(std::string_view host) {
  if (host.starts_with("*.")) host.remove_prefix(2);
  return host.find('*') == std::string_view::npos;
}

struct Keys {
  std::string key;
  bool Contains(std::string_view name) const { return name == key; }
};

void CheckCertificateMatch(std::string_view name) {
  static const platform::crypto::PrivateKey key = platform::crypto::PrivateKey::GenerateEc();
  platform::crypto::CertificateProfile profile;
  profile.dns_names = {std::string(name)};
  profile.not_before = platform::DateTimeOffset::FromUnixTimeMilliseconds(0);
  profile.not_after = platform::DateTimeOffset::FromUnixTimeMilliseconds(4'000'000'000'000);
  const platform::crypto::Certificate certificate =
      platform::crypto::CreateSelfSigned(profile, key);
  Check(platform::crypto::MatchesHostName(certificate, name), "a certificate names its DNS name");
  Check(platform::crypto::MatchesHostName(certificate, UpperAscii(name)),
        "a certificate's name matches in any letter case");
  Check(platform::crypto::MatchesHostName(certificate, std::string(name) + "."),
        "a certificate's name matches with one trailing dot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view site_name = input.substr(0, newline);
  const std::string_view authority =
      newline == std::string_view::npos ? site_name : input.substr(newline + 1);

  const std::optional<std::string> normalized = WorkerHostMatcher::NormalizeHost(site_name);
  if (!normalized) return 0;
  const std::string& n = *normalized;
  Check(!n.empty() && !n.ends_with('.') && !HasUpperAscii(n),
        "a normalised host is lower case, without trailing dots");
  Check(WorkerHostMatcher::NormalizeHost(n) == n, "normalising twice changes nothing");
  const Keys keys{n};
  if (n.find('*') == std::string::npos) {
    Check(WorkerHostMatcher::FindMatch(n, keys) == n, "a normalised host finds itself");
  }

  // The engine's route gets the name trimmed, as the snapshot saw it.
  // Names with white space or control bytes inside, or non-ASCII letters, are no host names the
  // router is meant to serve: the two sides may part there.
  const bool plain = IsVisibleAscii(platform::TrimWhiteSpace(site_name));
  const std::optional<HostPattern> pattern = TryParse(platform::TrimWhiteSpace(site_name));
  Check(!plain || pattern.has_value() == HasOnlyALeadingWildcard(n),
        "the engine takes every site host name whose '*' is a whole left-most label");

  const std::string_view host = platform::http::HostOfAuthority(authority);
  const std::optional<std::string> request_host = WorkerHostMatcher::NormalizeHost(host);
  std::string storage;
  Check(WorkerHostMatcher::NormalizeHostView(host, storage) == request_host,
        "the view form is the same name");
  const std::optional<std::string> found = WorkerHostMatcher::FindMatch(host, keys);
  if (found) {
    Check(*found == n, "only the map's key is found");
    const bool exact = request_host == n;
    const bool wildcard = n.starts_with("*.") && request_host &&
                          request_host->size() > n.size() - 1 &&
                          request_host->ends_with(std::string_view(n).substr(1)) &&
                          request_host->find('.') == request_host->size() - (n.size() - 1) &&
                          models::validation::HostNameValidator::IsBoundedWildcard(n);
    Check(exact || wildcard, "a host is served by its own name or its parent's bounded wildcard");
  }
  if (pattern && plain && IsVisibleAscii(host)) {
    if (found) Check(pattern->Matches(host), "the route of the site that serves a host matches it");
    if (!pattern->wildcard) {
      Check(pattern->Matches(host) == (request_host == n),
            "an exact route matches the hosts its site serves, and only those");
    }
  }

  if (models::validation::HostNameValidator::IsBoundedWildcard(n)) {
    const std::optional<HostPattern> bounded = TryParse(n);
    Check(bounded && bounded->wildcard, "a bounded wildcard is a wildcard host pattern");
  }
  const std::string as_wildcard = "*." + n;
  if (IsVisibleAscii(n) && n.size() <= 253 &&
      models::validation::HostNameValidator::IsBoundedWildcard(as_wildcard)) {
    CheckCertificateMatch(n);
  }
  return 0;
}
