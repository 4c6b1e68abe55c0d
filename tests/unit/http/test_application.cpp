/*
 * Builds the request pipeline that the server tests run against: a fixed set of endpoints, each
 * with a handler for one behaviour, such as fixed or sized bodies, echoing a body with trailers, a
 * very large response, draining a body, upgrading the connection, aborting, throwing, or waiting
 * for an abort or for a test-controlled gate. Handlers that report progress write to a shared
 * EventLog, and tests block on it with WaitFor until an expected event appears. The lambdas hold a
 * raw pointer to log_ and a token from gate_, so the TestApplication must outlive every request
 * that reaches those endpoints.
 */
#include "test_application.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>

#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"
#include "platform/http/server/routing/request_pipeline_builder.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::testing {

namespace asio = boost::asio;

// The lock is released before notifying, so woken waiters can take it at once; notify_all is used
// because several threads may each wait for a different event.
void EventLog::Record(std::string event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

// The predicate scans the whole list, so this returns true at once for an event recorded before
// the call, and false only if the event is still missing when the timeout ends.
bool EventLog::WaitFor(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e == event) return true;
    }
    return false;
  });
}

// Returns a copy taken under the lock, so callers can read it while handlers keep recording.
std::vector<std::string> EventLog::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

namespace {

asio::awaitable<void> WriteText(HttpContext& context, std::string_view text) {
  co_await context.WriteBodyAsync(std::span<const char>(text.data(), text.size()));
}

asio::awaitable<void> Hello(HttpContext& context) {
  context.Response().headers.Set("Content-Length", "5");
  co_await WriteText(context, "hello");
}

// Copies each piece of the body back as it arrives, until a read of 0 ends the body. Request
// trailers are read only after that, when they are complete. For trailers A and B, the response
// trailers carry the byte total and "A,B".
asio::awaitable<void> Echo(HttpContext& context) {
  std::array<char, 1024> buffer;
  std::size_t total = 0;
  for (;;) {
    const std::size_t read = co_await context.ReadBodyAsync(buffer);
    if (read == 0) break;
    total += read;
    co_await context.WriteBodyAsync(std::span<const char>(buffer.data(), read));
  }
  std::string names;
  for (const auto& [name, value] : context.RequestTrailers())
    names += (names.empty() ? "" : ",") + name;
  HttpHeaders trailers;
  trailers.Add("X-Body-Length", std::to_string(total));
  trailers.Add("X-Request-Trailers", names);
  co_await context.CompleteAsync(&trailers);
}

// Sets no Content-Length and writes three separate pieces, "chunk-0;" through "chunk-2;".
asio::awaitable<void> Chunks(HttpContext& context) {
  for (int i = 0; i < 3; ++i)
    co_await WriteText(context, "chunk-" + std::to_string(i) + ";");
}

asio::awaitable<void> Sized(HttpContext& context) {
  context.Response().headers.Set("Content-Length", "11");
  co_await WriteText(context, "sized-body!");
}

asio::awaitable<void> Empty(HttpContext&) {
  co_return;
}

// Tries to write 256 pieces of 256 KiB, 64 MiB in all, so a client that stops reading leaves a
// write pending. A cancelled write surfaces as OperationCanceledError and is logged as "big:
// aborted" instead of escaping.
asio::awaitable<void> Big(HttpContext& context, EventLog& log) {
  const std::string piece(256 * 1024, 'x');
  try {
    for (int i = 0; i < 256; ++i)
      co_await WriteText(context, piece);
    log.Record("big: done");
  } catch (const OperationCanceledError&) {
    log.Record("big: aborted");
  }
}

// Logs only the total byte count, or "aborted" if a read is cancelled before the body ends.
asio::awaitable<void> Sink(HttpContext& context, EventLog& log) {
  std::array<char, 4096> buffer;
  std::size_t total = 0;
  try {
    for (;;) {
      const std::size_t read = co_await context.ReadBodyAsync(buffer);
      if (read == 0) break;
      total += read;
    }
    log.Record("sink: " + std::to_string(total));
  } catch (const OperationCanceledError&) {
    log.Record("sink: aborted");
  }
}

// A null stream means the server refused the upgrade. Otherwise bytes are echoed until the peer
// ends its side, and then only the sending direction is shut down.
asio::awaitable<void> Upgrade(HttpContext& context, EventLog& log) {
  context.Response().headers.Set("Upgrade", "echo");
  std::unique_ptr<ByteTransport> stream = co_await context.UpgradeAsync();
  if (!stream) {
    log.Record("upgrade: refused");
    co_return;
  }
  log.Record("upgrade: open");
  std::array<char, 4096> buffer;
  for (;;) {
    const std::size_t read = co_await stream->ReadSomeAsync(buffer);
    if (read == 0) break;
    co_await stream->WriteAsync(std::span<const char>(buffer.data(), read));
  }
  co_await stream->ShutdownSendAsync();
  log.Record("upgrade: closed");
}

asio::awaitable<void> AbortNow(HttpContext& context) {
  context.Abort();
  co_return;
}

// The co_return makes this function a coroutine, so the exception is raised when the pipeline
// awaits the handler, not when it calls it.
asio::awaitable<void> Throw(HttpContext&) {
  throw std::runtime_error("handler failure");
  co_return;
}

// Fails after part of the body has already gone out, unlike Throw, which fails before any output.
asio::awaitable<void> ThrowLate(HttpContext& context) {
  co_await WriteText(context, "partial");
  throw std::runtime_error("late handler failure");
}

asio::awaitable<void> WaitAborted(HttpContext& context, EventLog& log) {
  log.Record("wait-aborted: waiting");
  co_await async::WaitForCancellationAsync(context.RequestAborted());
  log.Record("wait-aborted: fired");
}

// Lists the parsed request and connection fields as name=value lines, then any route values with a
// "route." prefix and the headers with a "header." prefix. Content-Length is taken from the
// finished text.
asio::awaitable<void> Info(HttpContext& context) {
  const HttpRequest& r = context.Request();
  const ConnectionInfo& c = context.Connection();
  std::string text;
  text += "method=" + r.method + "\n";
  text += "scheme=" + r.scheme + "\n";
  text += "authority=" + r.authority + "\n";
  text += "path=" + r.path + "\n";
  text += "query=" + r.query + "\n";
  text += "raw_target=" + r.raw_target + "\n";
  text += "version=" + std::string(ToString(r.version)) + "\n";
  text += "is_upgrade=" + std::string(r.is_upgrade ? "true" : "false") + "\n";
  text += "is_websocket=" + std::string(r.is_websocket ? "true" : "false") + "\n";
  text += "remote=" + c.remote_address + "\n";
  text += "local=" + c.local_address + " " + std::to_string(c.local_port) + "\n";
  text += "tls=" + std::string(c.is_tls ? "true" : "false") + "\n";
  text += "sni=" + c.sni.value_or("<none>") + "\n";
  text += "tls_protocol=" + c.tls_protocol + "\n";
  text += "alpn=" + c.alpn + "\n";
  for (const auto& [name, value] : context.Values())
    text += "route." + std::string(name) + "=" + std::string(value) + "\n";
  for (const auto& [name, value] : r.headers)
    text += "header." + name + "=" + value + "\n";
  context.Response().headers.Set("Content-Length", std::to_string(text.size()));
  co_await WriteText(context, text);
}

// The linked source fires on whichever comes first, the test's gate or the request's abort;
// checking the gate afterwards tells the two apart, and a released gate wins if both have fired.
asio::awaitable<void> Gate(HttpContext& context, async::CancellationToken gate, EventLog& log) {
  log.Record("gate: waiting");
  async::CancellationSource either({gate, context.RequestAborted()});
  co_await async::WaitForCancellationAsync(either.Token());
  if (!gate.IsCancellationRequested()) {
    log.Record("gate: aborted");
    co_return;
  }
  context.Response().headers.Set("Content-Length", "8");
  co_await WriteText(context, "released");
}

// The route doubles as the display name. The method list defaults to GET only; Info passes an
// empty list, which the routing tests show matches any method.
std::shared_ptr<const Endpoint> Get(std::string route, RequestHandlerFunction handler,
                                    std::vector<std::string> methods = {"GET"}) {
  Endpoint::Definition definition;
  definition.display_name = route;
  definition.route = std::move(route);
  definition.methods = std::move(methods);
  definition.handler = MakeRequestHandler(std::move(handler));
  return Endpoint::Create(std::move(definition));
}

}  // namespace

TestApplication::TestApplication() {
  EventLog* log = &log_;
  EndpointList endpoints = {
      Get("/hello", Hello),
      Get("/echo", Echo, {"POST", "PUT"}),
      Get("/chunks", Chunks),
      Get("/sized", Sized, {"GET", "HEAD"}),
      Get("/empty", Empty, {"GET", "HEAD"}),
      Get("/big", [log](HttpContext& c) { return Big(c, *log); }),
      Get("/sink", [log](HttpContext& c) { return Sink(c, *log); }, {"POST"}),
      Get("/upgrade", [log](HttpContext& c) { return Upgrade(c, *log); }),
      Get("/abort", AbortNow),
      Get("/throw", Throw),
      Get("/throw-late", ThrowLate),
      Get("/wait-aborted", [log](HttpContext& c) { return WaitAborted(c, *log); }),
      Get("/info/{**rest}", Info, {}),
      Get("/gate", [log, gate = gate_.Token()](HttpContext& c) { return Gate(c, gate, *log); }),
  };
  // The pipeline has no extra steps, only routing to the static endpoint set.
  pipeline_ =
      RequestPipelineBuilder(std::make_shared<StaticEndpointDataSource>(std::move(endpoints)))
          .Build();
}

}  // namespace tallwick::platform::http::testing
