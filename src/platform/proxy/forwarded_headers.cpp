/*
 * Builds and filters the header fields of a forwarded exchange. Request heads lose their
 * hop-by-hop fields, Host, Content-Length and incoming X-Forwarded-* fields, then get
 * X-Forwarded-For, -Proto and -Host written by this proxy. Response heads are filtered in place,
 * dropping hop-by-hop fields and any names a Connection field lists. Trailers in either direction
 * go through ForEachForwardableTrailer, which also honours the Connection options of the request
 * head when given.
 */
#include "platform/proxy/forwarded_headers.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::proxy {
namespace {

using http::EqualsIgnoreCase;
using http::ListContainsToken;
using http::TrimOws;

// Matched case-insensitively, so lowercase spellings cover every casing.
constexpr std::array<std::string_view, 7> kHopByHop = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding",
    "te",         "upgrade",    "http2-settings"};

bool IsHopByHop(std::string_view name) noexcept {
  return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [&](std::string_view hop) { return EqualsIgnoreCase(name, hop); });
}

// Whether a comma-separated list (of one or more field values) holds `name`.
template <typename Values>
bool ListNames(const Values& values, std::string_view name) noexcept {
  for (std::string_view value : values) {
    if (ListContainsToken(value, name)) return true;
  }
  return false;
}

// The values of every Connection field.
template <typename Fields>
std::vector<std::string_view> ConnectionOptions(const Fields& fields) {
  std::vector<std::string_view> options;
  for (const auto& [name, value] : fields) {
    if (EqualsIgnoreCase(name, "connection")) options.emplace_back(value);
  }
  return options;
}

// Only a value that is exactly "trailers" after trimming passes, so "trailers, gzip" is dropped
// whole.
bool IsTrailersOnly(std::string_view te_value) noexcept {
  return EqualsIgnoreCase(TrimOws(te_value), "trailers");
}

// The X-Forwarded-* fields this proxy writes itself.
bool IsOwnForwardedField(std::string_view name) noexcept {
  return EqualsIgnoreCase(name, "x-forwarded-for") || EqualsIgnoreCase(name, "x-forwarded-proto") ||
         EqualsIgnoreCase(name, "x-forwarded-host") || EqualsIgnoreCase(name, "x-forwarded-prefix");
}

// Calls `add(name, value)` for each trailer field that may be passed on, in either direction: not
// hop-by-hop, not named by a Connection field (of the head, `head_options`, or of the trailers),
// not one that frames or routes the message or says which trailers come (Content-Length, Host,
// Trailer), and not an X-Forwarded-* field, which only this proxy writes.
template <typename Fields, typename Add>
void ForEachForwardableTrailer(const Fields& fields,
                               const std::vector<std::string_view>& head_options, Add add) {
  // The trailers' own Connection fields count as well as the head's.
  const std::vector<std::string_view> own_options = ConnectionOptions(fields);
  for (const auto& [name, value] : fields) {
    if (IsHopByHop(name) || EqualsIgnoreCase(name, "content-length") ||
        EqualsIgnoreCase(name, "host") || EqualsIgnoreCase(name, "trailer") ||
        IsOwnForwardedField(name) || ListNames(head_options, name) ||
        ListNames(own_options, name)) {
      continue;
    }
    add(name, value);
  }
}

}  // namespace

void BuildUpstreamRequestHeaders(const http::HttpRequest& request,
                                 const http::ConnectionInfo& connection,
                                 const ForwardedHeaderOptions& options, http::HttpHeaders& out) {
  // Taken from the request, not from `out`, so it is unaffected by clearing `out`.
  const std::vector<std::string_view> connection_options = ConnectionOptions(request.headers);
  out.Clear();
  out.Reserve(request.headers.Size() + 5);
  if (options.keep_original_host && !request.authority.empty()) {
    out.Add("Host", request.authority);
  }
  std::string forwarded_for;
  for (const auto& [name, value] : request.headers) {
    // Checked before the hop-by-hop test because "te" is in that list and would otherwise always
    // be dropped.
    if (EqualsIgnoreCase(name, "te")) {
      if (IsTrailersOnly(value)) out.Add(name, value);
      continue;
    }
    if (IsHopByHop(name) || EqualsIgnoreCase(name, "host") ||
        EqualsIgnoreCase(name, "content-length")) {
      continue;
    }
    if (!connection_options.empty() && ListNames(connection_options, name)) continue;
    // Earlier proxies' X-Forwarded-For values merge into one list, trimmed and skipping empty
    // ones; fields "a" and " b " with client address "c" become "a, b, c".
    if (EqualsIgnoreCase(name, "x-forwarded-for")) {
      const std::string_view trimmed = TrimOws(value);
      if (!trimmed.empty()) {
        if (!forwarded_for.empty()) forwarded_for += ", ";
        forwarded_for += trimmed;
      }
      continue;
    }
    if (IsOwnForwardedField(name)) continue;
    out.Add(name, value);
  }
  // Upgrade was dropped as hop-by-hop above; a WebSocket handshake gets every Upgrade value back,
  // behind a fresh "Connection: upgrade".
  if (request.is_websocket) {
    out.Add("Connection", "upgrade");
    for (const auto& [name, value] : request.headers) {
      if (EqualsIgnoreCase(name, "upgrade")) out.Add("Upgrade", value);
    }
  }
  if (!connection.remote_address.empty()) {
    if (!forwarded_for.empty()) forwarded_for += ", ";
    forwarded_for += connection.remote_address;
  }
  if (!forwarded_for.empty()) out.Add("X-Forwarded-For", std::move(forwarded_for));
  // Always written, replacing any client value, which was skipped above.
  out.Add("X-Forwarded-Proto", connection.is_tls ? "https" : "http");
  if (!request.authority.empty()) out.Add("X-Forwarded-Host", request.authority);
}

void FilterUpstreamResponseHeaders(int status, http::HttpHeaders& fields) {
  // The names the Connection fields list, copied: removing fields moves the values they are in.
  std::string connection_options;
  for (const auto& [name, value] : fields) {
    if (!EqualsIgnoreCase(name, "connection")) continue;
    if (!connection_options.empty()) connection_options += ',';
    connection_options += value;
  }
  // On a 101 the Connection field usually lists "upgrade", so without this exception the Upgrade
  // field the tunnel needs would be removed.
  const bool switching = status == 101;
  fields.RemoveIf([&](std::string_view name, std::string_view) {
    if (switching && (EqualsIgnoreCase(name, "upgrade") || EqualsIgnoreCase(name, "connection"))) {
      return false;
    }
    return IsHopByHop(name) ||
           (!connection_options.empty() && ListContainsToken(connection_options, name));
  });
}

http::HttpHeaders BuildUpstreamRequestTrailers(const http::HttpRequest& request,
                                               const http::HttpHeaders& trailers) {
  http::HttpHeaders out;
  // The request head's Connection options also exclude the trailers they name.
  ForEachForwardableTrailer(
      trailers, ConnectionOptions(request.headers),
      [&](std::string_view name, std::string_view value) { out.Add(name, value); });
  return out;
}

void CopyUpstreamTrailers(const http::HttpHeaders& fields, http::HttpHeaders& out) {
  // No head options are passed, so only the trailers' own Connection fields exclude names here.
  ForEachForwardableTrailer(
      fields, {}, [&](std::string_view name, std::string_view value) { out.Add(name, value); });
}

}  // namespace tallwick::platform::proxy
