#include "worker/frontend/worker_sni_drop_middleware.h"

#include <idn2.h>

#include <memory>

#include "platform/http/server/http_context.h"
#include "worker/state/runtime_state.h"
#include "worker/state/worker_host_matcher.h"

namespace tallwick::worker::runtime {
namespace {

using platform::http::HttpContext;
using platform::http::RequestHandler;

constexpr std::uint32_t kHttp2Cancel = 8;

bool IsPathChar(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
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
    case '=':  // sub-delims
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

std::string EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsPathChar(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The authority with an internationalised name in its ASCII (punycode) form; the port stays.
std::string AuthorityInUriForm(std::string_view authority) {
  bool ascii = true;
  for (const char c : authority)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(authority);
  const std::string_view host = WorkerSniDropMiddleware::HostWithoutPort(authority);
  const std::string_view port = authority.substr(host.size());
  char* converted = nullptr;
  const std::string host_text(host);
  if (idn2_to_ascii_8z(host_text.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return std::string(authority);
  }
  std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
  return std::string(converted) + std::string(port);
}

}  // namespace

std::string_view WorkerSniDropMiddleware::HostWithoutPort(std::string_view authority) noexcept {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) return authority;
  // More than one colon without brackets is not host:port; keep it whole.
  if (authority.find(':', colon + 1) != std::string_view::npos) return authority;
  return authority.substr(0, colon);
}

bool WorkerSniDropMiddleware::IsAcmeChallengePath(std::string_view path) noexcept {
  constexpr std::string_view kPrefix = "/.well-known/acme-challenge";
  if (path.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kPrefix[i]) return false;
  }
  return path.size() == kPrefix.size() || path[kPrefix.size()] == '/';
}

std::string WorkerSniDropMiddleware::HttpsLocation(std::string_view authority,
                                                   std::string_view path, std::string_view query) {
  std::string location = "https://" + AuthorityInUriForm(authority) + EncodePath(path);
  for (const char c : query) {
    if (c == '#') {
      location += "%23";
    } else {
      location.push_back(c);
    }
  }
  return location;
}

boost::asio::awaitable<void> WorkerSniDropMiddleware::InvokeAsync(HttpContext& context,
                                                                  RequestHandler& next) {
  const auto& request = context.Request();
  if (IsAcmeChallengePath(request.path)) {
    co_await next.InvokeAsync(context);
    co_return;
  }
  const std::string_view host = HostWithoutPort(request.authority);
  SiteHostInfoPtr site;
  if (context.Connection().is_tls) {
    const auto sni = WorkerHostMatcher::NormalizeHost(context.Connection().sni);
    if (!sni || WorkerHostMatcher::NormalizeHost(host) != sni) {
      co_await WriteEmptyAsync(context, 421);
      co_return;
    }
    site = runtime_.GetSite(host);
    if (!site) {
      co_await DropAsync(context);
      co_return;
    }
  } else {
    site = runtime_.GetSite(host);
    if (!site) {
      co_await DropAsync(context);
      co_return;
    }
    if (models::HasFlag(site->Features, models::SiteFeatures::RequireHttps)) {
      co_await RedirectToHttpsAsync(context);
      co_return;
    }
  }
  if (request.is_websocket &&
      !models::HasFlag(site->Features, models::SiteFeatures::EnableWebSockets)) {
    co_await WriteEmptyAsync(context, 426);
    co_return;
  }
  // The site holds the whole runtime snapshot it came from; a long request (a tunnel) must not
  // keep a replaced snapshot and its keys alive.
  site.reset();
  co_await next.InvokeAsync(context);
}

boost::asio::awaitable<void> WorkerSniDropMiddleware::WriteEmptyAsync(HttpContext& context,
                                                                      int status) {
  context.Response().status = status;
  context.Response().headers.Set("Content-Length", "0");
  co_await context.CompleteAsync();
}

boost::asio::awaitable<void> WorkerSniDropMiddleware::DropAsync(HttpContext& context) {
  if (context.SupportsStreamReset()) {
    context.ResetStream(kHttp2Cancel);
  } else {
    context.Abort();
  }
  co_return;
}

boost::asio::awaitable<void> WorkerSniDropMiddleware::RedirectToHttpsAsync(HttpContext& context) {
  const auto& request = context.Request();
  context.Response().status = 301;
  context.Response().headers.Set("Location",
                                 HttpsLocation(request.authority, request.path, request.query));
  context.Response().headers.Set("Content-Length", "0");
  co_await context.CompleteAsync();
}

}  // namespace tallwick::worker::runtime
