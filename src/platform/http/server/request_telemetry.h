#pragma once

// The server's side of the HTTP server instrumentation for one request: what the request tells
// the instrumentation, where its span is current, and how it ended. Lives in the request's frame
// while something listens (Enabled()).

#include <boost/asio/awaitable.hpp>
#include <exception>

#include "platform/http/server/http_context.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/telemetry/instrumentation/http_server_instrumentation.h"

namespace tallwick::platform::http {

class RequestTelemetry {
 public:
  static bool Enabled() noexcept {
    return telemetry::instrumentation::HttpServerInstrumentation::Enabled();
  }

  // Starts the request's span and clock, and hands the span to the context.
  explicit RequestTelemetry(HttpContext& context);
  RequestTelemetry(const RequestTelemetry&) = delete;
  RequestTelemetry& operator=(const RequestTelemetry&) = delete;
  // Takes the span back from the context (stopping it when End did not run).
  ~RequestTelemetry();

  // Runs the application's synchronous part (routing, the pipeline's steps) with the request's
  // span current and returns the handler's awaitable.
  boost::asio::awaitable<void> Invoke(RequestHandler& application);

  // The response is complete (or the request ended with `failure`): status, route, duration.
  void End(const std::exception_ptr& failure = nullptr);

 private:
  HttpContext& context_;
  telemetry::instrumentation::ServerRequestTelemetry state_;
};

}  // namespace tallwick::platform::http
