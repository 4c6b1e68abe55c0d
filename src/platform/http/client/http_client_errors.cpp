/*
 * Turns a response status into an exception: any status outside 200-299, 1xx and 3xx included,
 * throws HttpRequestError of kind UnsuccessfulStatus naming the status and reason.
 */
#include "platform/http/client/http_client_errors.h"

namespace tallwick::platform::http::client {

void EnsureSuccessStatusCode(int status, const std::string& reason) {
  if (status >= 200 && status <= 299) return;
  throw HttpRequestError(HttpRequestErrorKind::UnsuccessfulStatus,
                         "Response status code does not indicate success: " +
                             std::to_string(status) + " (" + reason + ").");
}

}  // namespace tallwick::platform::http::client
