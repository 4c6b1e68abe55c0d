#pragma once

// The application the server tests run: a handful of endpoints behind the real request pipeline,
// each showing one behaviour, and a log of what the handlers saw for the test to wait on.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/http/server/request_pipeline.h"
#include "platform/http/server/routing/endpoint_data_source.h"

namespace tallwick::platform::http::testing {

// Lines recorded by handlers on the I/O threads, read by the test thread.
class EventLog {
 public:
  void Record(std::string event);
  // True once an event equal to `event` was recorded (waits up to `timeout`).
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout);
  std::vector<std::string> Events() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Endpoints:
//   GET  /hello         "hello" with a Content-Length
//   POST /echo          the request body streamed back as it arrives (chunked), trailer
//                       X-Body-Length and X-Request-Trailers (the request's trailer names)
//   GET  /chunks        three writes of "chunk-<i>;" without a Content-Length
//   GET  /sized         Content-Length 11 and "sized-body!" (HEAD too)
//   GET  /empty         nothing at all
//   GET  /big           64 MiB in 256 KiB writes; logs "big: done" or "big: aborted"
//   POST /sink          reads the body to its end; logs "sink: <bytes>" or "sink: aborted"
//   GET  /upgrade       upgrades and echoes until the client half-closes; logs "upgrade: refused"
//   GET  /abort         aborts
//   GET  /throw         throws before answering; /throw-late after writing "partial"
//   GET  /wait-aborted  waits for RequestAborted, then logs "wait-aborted: fired"
//   GET  /info/...      the request, its header fields and the connection as "key=value" lines
//   GET  /gate          logs "gate: waiting", answers "released" once the test opens the gate,
//                       logs "gate: aborted" when the request is aborted first
class TestApplication {
 public:
  TestApplication();
  RequestHandler& Handler() { return *pipeline_; }
  EventLog& Log() { return log_; }
  // Lets every request waiting at /gate (and later ones) through.
  void OpenGate() { gate_.Cancel(); }

 private:
  EventLog log_;
  async::CancellationSource gate_;
  std::unique_ptr<RequestHandler> pipeline_;
};

}  // namespace tallwick::platform::http::testing
