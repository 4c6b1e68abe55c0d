// How a request that failed before its response arrived is answered: time-outs and cancellations
// are told apart by type, never by the order of catch clauses, and a client that went away gets
// no reply whatever surfaced.

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/proxy/http_forwarder.h"

namespace tallwick::platform::proxy {
namespace {

using http::client::HttpRequestError;
using http::client::HttpRequestErrorKind;
using http::client::HttpTimeoutError;

TEST(RequestFailure, MapsEachFailureToItsAnswer) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool client_gone;
    ForwarderError expected;
  };
  const auto refused =
      std::make_exception_ptr(HttpRequestError(HttpRequestErrorKind::ConnectionRefused, "refused"));
  const std::vector<Case> cases = {
      {"client time-out", std::make_exception_ptr(HttpTimeoutError()), false,
       ForwarderError::RequestTimedOut},
      {"any time-out", std::make_exception_ptr(TimeoutError()), false,
       ForwarderError::RequestTimedOut},
      {"cancellation", std::make_exception_ptr(OperationCanceledError()), false,
       ForwarderError::RequestCanceled},
      {"refused", refused, false, ForwarderError::Request},
      {"other error", std::make_exception_ptr(std::runtime_error("x")), false,
       ForwarderError::Request},
      // The client went away: nobody is left to answer, whatever its going away caused.
      {"time-out, client gone", std::make_exception_ptr(HttpTimeoutError()), true,
       ForwarderError::RequestCanceled},
      {"cancellation, client gone", std::make_exception_ptr(OperationCanceledError()), true,
       ForwarderError::RequestCanceled},
      {"refused, client gone", refused, true, ForwarderError::RequestCanceled},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyRequestFailure(c.failure, c.client_gone), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tallwick::platform::proxy
