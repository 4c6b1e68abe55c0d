#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server/request_pipeline.h"

namespace tallwick::worker::runtime {

class RuntimeState;

// The host guard: lets ACME HTTP-01 challenges through untouched; on HTTPS answers 421 when the
// Host differs from the connection's SNI name (or there is none); drops every request for a host
// that no applied site owns (HTTP/2: stream reset with CANCEL; HTTP/1.1: connection closed);
// redirects plain HTTP to HTTPS where the site requires it; answers 426 to WebSocket requests for
// sites without WebSockets. Nothing it refuses is logged.
class WorkerSniDropMiddleware final : public platform::http::Middleware {
 public:
  explicit WorkerSniDropMiddleware(const RuntimeState& runtime) : runtime_(runtime) {}

  boost::asio::awaitable<void> InvokeAsync(platform::http::HttpContext& context,
                                           platform::http::RequestHandler& next) override;

  static boost::asio::awaitable<void> WriteEmptyAsync(platform::http::HttpContext& context,
                                                      int status);
  static boost::asio::awaitable<void> DropAsync(platform::http::HttpContext& context);
  static boost::asio::awaitable<void> RedirectToHttpsAsync(platform::http::HttpContext& context);

  // The host part of an authority ("example.com:8443" -> "example.com", "[::1]:443" -> "[::1]").
  static std::string_view HostWithoutPort(std::string_view authority) noexcept;
  // Whether the path is "/.well-known/acme-challenge" or below it, in any letter case.
  static bool IsAcmeChallengePath(std::string_view path) noexcept;
  // The Location of the HTTPS redirect for a request.
  static std::string HttpsLocation(std::string_view authority, std::string_view path,
                                   std::string_view query);

 private:
  const RuntimeState& runtime_;
};

}  // namespace tallwick::worker::runtime
