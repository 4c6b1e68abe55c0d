/*
 * Serves the ACME challenge route by relaying each token to the controller and copying back its
 * answer. CreateEndpoint registers a stateless handler with the lowest possible order. InvokeAsync
 * recovers the token from the raw request target through ChallengeToken, asks the controller
 * through a freshly created enrollment client, and turns a 2xx body into UTF-8 plain text through
 * BodyText. A token that cannot be located and a charset that cannot be decoded both throw
 * InvalidOperationError, which leaves the answer to the server.
 */
#include "worker/frontend/acme_challenge_relay.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text_encoding.h"
#include "platform/http/client/http_client_factory.h"
#include "platform/http/common/media_type.h"
#include "platform/http/common/request_target.h"
#include "platform/http/server/routing/endpoint.h"
#include "platform/net/uri.h"
#include "worker/host/controller_http_clients.h"

namespace tallwick::worker::frontend {

namespace http = platform::http;

namespace {

constexpr const char* kRoute = "/.well-known/acme-challenge/{token}";

// The token as the client wrote it, decoded exactly once. The route value is a view into the
// decoded path, where "%2F" stays encoded and so reads the same as "%252F"; the segment it was
// decoded from tells them apart.
std::string ChallengeToken(http::HttpContext& context) {
  const http::HttpRequest& request = context.Request();
  const http::RouteValues& values = context.Values();
  const auto* value = values.find("token");
  const std::string_view path = request.path;
  // std::less_equal gives a total order on pointers, so these comparisons are defined even when
  // the route value does not point into the path.
  const std::less_equal<const char*> not_after;
  // The token view must lie inside request.path, because its position there is what the slash
  // count below relies on.
  if (value == values.end() || !not_after(path.data(), value->second.data()) ||
      !not_after(value->second.data() + value->second.size(), path.data() + path.size())) {
    throw platform::InvalidOperationError("The challenge route gave no token from the path.");
  }
  // The count of '/' before the token is its 1-based segment index. For example,
  // "/.well-known/acme-challenge/abc" has 3 slashes before "abc", so raw[2] is that segment as the
  // client sent it.
  const auto index = static_cast<std::size_t>(std::count(path.data(), value->second.data(), '/'));
  const std::vector<std::string_view> raw = http::RawPathSegments(request.raw_target);
  std::optional<std::string> token;
  // An index outside the raw segments, or a segment for which PercentDecode gives no result,
  // leaves the token empty and ends in the error below.
  if (index >= 1 && index <= raw.size()) token = http::PercentDecode(raw[index - 1]);
  if (!token) {
    throw platform::InvalidOperationError("The challenge token has no segment in the target.");
  }
  return std::move(*token);
}

// The controller's body as UTF-8 text, decoded by the charset of its Content-Type.
std::string BodyText(const http::client::HttpClientResponse& response, std::string_view body) {
  const std::optional<std::string> charset =
      http::CharsetOf(response.Header("Content-Type").value_or(""));
  // A Content-Type without a charset is read as UTF-8.
  if (!charset) return platform::DecodeToUtf8(body, platform::TextEncoding::Utf8);
  const std::optional<platform::TextEncoding> encoding = platform::FindTextEncoding(*charset);
  if (!encoding) {
    throw platform::InvalidOperationError("The controller answered the challenge in the charset '" +
                                          *charset + "', which the relay cannot decode.");
  }
  return platform::DecodeToUtf8(body, *encoding);
}

}  // namespace

std::shared_ptr<const http::Endpoint> AcmeChallengeRelay::CreateEndpoint(
    http::client::HttpClientFactory& controller_clients) {
  return http::Endpoint::Create(
      {.display_name = "ACME challenge relay",
       .route = kRoute,
       .methods = {"GET", "HEAD"},
       .hosts = {},
       .order = std::numeric_limits<int>::min(),
       .metadata = {},
       .handler = std::make_shared<AcmeChallengeRelay>(controller_clients)});
}

boost::asio::awaitable<void> AcmeChallengeRelay::InvokeAsync(http::HttpContext& context) {
  http::client::HttpClient client =
      controller_clients_.CreateClient(host::kControllerEnrollmentClient);
  http::client::HttpClientRequest request;
  request.method = "GET";
  // The path is relative so that it resolves against the controller's base URL. Escaping keeps a
  // decoded "/" in the token inside one segment.
  request.uri =
      ".well-known/acme-challenge/" + platform::net::EscapeDataString(ChallengeToken(context));
  http::client::HttpClientResponse answer =
      co_await client.SendAsync(std::move(request), context.RequestAborted());
  const std::string body = co_await answer.ReadBodyToEndAsync();
  const int status = answer.StatusCode();
  // Any status outside 200–299 becomes 404 with no body, whatever the controller sent.
  if (status < 200 || status > 299) {
    context.Reply(http::HttpStatus::NotFound);
    co_await context.SendLocalReplyAsync();
    co_return;
  }
  const std::string text = BodyText(answer, body);
  http::HttpResponse& response = context.Response();
  response.status = 200;
  response.headers.Set("Content-Type", "text/plain");
  // The length is the byte count of the UTF-8 text, which can differ from the controller's body
  // when that body was decoded from another charset.
  response.headers.Set("Content-Length", std::to_string(text.size()));
  co_await context.WriteBodyAsync(std::span<const char>(text.data(), text.size()));
  co_await context.CompleteAsync();
}

}  // namespace tallwick::worker::frontend
