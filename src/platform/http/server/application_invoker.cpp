#include "platform/http/server/application_invoker.h"

#include <exception>
#include <optional>

#include "platform/http/server/request_telemetry.h"

namespace tallwick::platform::http {

boost::asio::awaitable<void> InvokeApplicationAsync(RequestHandler& application,
                                                    HttpContext& context,
                                                    const logging::Logger& logger) {
  // Spans and request durations, only while something listens: otherwise this test is all a
  // request pays.
  std::optional<RequestTelemetry> telemetry;
  if (RequestTelemetry::Enabled()) [[unlikely]]
    telemetry.emplace(context);

  std::exception_ptr failure;
  try {
    // The pipeline's routing and steps run in this call (the handler's awaitable comes back),
    // with the request's span current; it is not current while the request is suspended.
    boost::asio::awaitable<void> handling =
        telemetry ? telemetry->Invoke(application) : application.InvokeAsync(context);
    co_await std::move(handling);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (telemetry) telemetry->End();
    co_return;
  }

  const HttpRequest& request = context.Request();
  if (context.RequestAborted().IsCancellationRequested()) {
    logger.LogDebug(failure, "Request {Method} {Path} ended after the client aborted it.",
                    request.method, request.path);
    if (telemetry) telemetry->End(failure);
    co_return;
  }
  logger.LogError(failure, "Unhandled exception while processing {Method} {Path}.", request.method,
                  request.path);
  // A started response is cut short; otherwise the partial response's fields go with it.
  context.Reply(HttpStatus::InternalServerError, EarlierFields::Discard);
  co_await context.SendLocalReplyAsync();
  if (telemetry) telemetry->End(failure);
}

}  // namespace tallwick::platform::http
