#include "platform/http/server/application_invoker.h"

#include <exception>

namespace tallwick::platform::http {

boost::asio::awaitable<void> InvokeApplicationAsync(RequestHandler& application,
                                                    HttpContext& context,
                                                    const logging::Logger& logger) {
  std::exception_ptr failure;
  try {
    co_await application.InvokeAsync(context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  const HttpRequest& request = context.Request();
  if (context.RequestAborted().IsCancellationRequested()) {
    logger.LogDebug(failure, "Request {Method} {Path} ended after the client aborted it.",
                    request.method, request.path);
    co_return;
  }
  logger.LogError(failure, "Unhandled exception while processing {Method} {Path}.", request.method,
                  request.path);
  // A started response is cut short; otherwise the partial response's fields go with it.
  context.Reply(HttpStatus::InternalServerError, EarlierFields::Discard);
  co_await context.SendLocalReplyAsync();
}

}  // namespace tallwick::platform::http
