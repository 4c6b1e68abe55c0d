#pragma once

// The worker's one endpoint of its own: GET "/.well-known/acme-challenge/{token}" for any host on
// both listeners. A certificate authority checking an HTTP-01 challenge fetches that path from the
// site's host name; the relay asks the controller, which answers the challenges, for the token's
// key authorization through a "controller-enrollment" client:
//   - the token (one path segment, decoded once) is percent-encoded as one segment again, and
//     ".well-known/acme-challenge/<token>" is resolved against the controller's base URL (a base
//     path without a final "/" loses its last segment);
//   - a 2xx answer becomes 200 "text/plain" with the controller's body, decoded by its charset
//     (UTF-8 when none; US-ASCII and ISO-8859-1 as well) and written as UTF-8;
//   - any other status becomes 404 with no body;
//   - no answer (refused, unresolved, a certificate the pinned check refuses, the time-out) or a
//     charset it cannot decode fails the request: the server logs it and answers 500.
// A client that goes away cancels the request to the controller. HEAD is answered as GET without
// the body. The relay keeps no state.

#include <memory>

#include "platform/http/server/request_pipeline.h"

namespace tallwick::platform::http {
class Endpoint;
}
namespace tallwick::platform::http::client {
class HttpClientFactory;
}

namespace tallwick::worker::frontend {

class AcmeChallengeRelay final : public platform::http::RequestHandler {
 public:
  // `controller_clients` must define the "controller-enrollment" client and outlive the relay.
  explicit AcmeChallengeRelay(platform::http::client::HttpClientFactory& controller_clients)
      : controller_clients_(controller_clients) {}

  // The relay's endpoint: no host condition, and ahead of every proxy route whatever its order.
  static std::shared_ptr<const platform::http::Endpoint> CreateEndpoint(
      platform::http::client::HttpClientFactory& controller_clients);

  boost::asio::awaitable<void> InvokeAsync(platform::http::HttpContext& context) override;

 private:
  platform::http::client::HttpClientFactory& controller_clients_;
};

}  // namespace tallwick::worker::frontend
