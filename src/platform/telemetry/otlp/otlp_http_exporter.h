#pragma once

// The OTLP/HTTP exporters: each export encodes its batch (otlp_encoding.h) and POSTs it once, as
// "application/x-protobuf", to the configured endpoint, which is the complete URL (no signal path
// is appended). A 2xx answer is success (a partial-success body is not read); any other status, a
// connection failure, the export time-out or a cancellation is kFailure. Nothing is retried: the
// batching processors drop a failed batch and go on. After Shutdown every export fails at once
// without a request.
//
// Failures are logged at most once per change of state: the first failure after a success (or at
// the start) logs a Warning, and the first success after failures an Information line, so an
// unreachable collector never floods the log (whose records may themselves be exported).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/async/cancellation.h"
#include "platform/http/client/http_client.h"
#include "platform/logging/logger.h"
#include "platform/net/uri.h"
#include "platform/telemetry/export_data.h"
#include "platform/telemetry/exporter.h"
#include "platform/telemetry/otlp/otlp_encoding.h"

namespace tallwick::platform::telemetry::otlp {

// The category of the exporters' own log lines.
inline constexpr std::string_view kOtlpLogCategory = "Tallwick.Platform.Telemetry.Otlp";
// The OTLP default.
inline constexpr std::chrono::milliseconds kDefaultOtlpExportTimeout{10000};

struct OtlpHttpExporterOptions {
  // An absolute http or https URL, used as it stands.
  net::Uri endpoint;
  // Asked for a client at every export (the worker's "controller" client, say).
  std::function<http::client::HttpClient()> http_client;
  // Bounds one export from the request's start to the end of the answer.
  std::chrono::milliseconds timeout = kDefaultOtlpExportTimeout;
  // Category kOtlpLogCategory; a default logger writes nothing.
  logging::Logger logger;
};

struct BodyBuffers;

// Sends encoded bodies: what the exporters of the three signals share.
class OtlpHttpSender {
 public:
  // Throws ArgumentError when the endpoint is not an http or https URL or no client function is
  // given.
  explicit OtlpHttpSender(OtlpHttpExporterOptions options);

  boost::asio::awaitable<ExportResult> SendAsync(std::string body, async::CancellationToken cancel);
  // A buffer for the next body: an earlier one that has been sent (its old content is to be
  // overwritten), else an empty string.
  std::string TakeBuffer();
  void Shutdown() noexcept { shut_down_.store(true, std::memory_order_release); }
  bool IsShutDown() const noexcept { return shut_down_.load(std::memory_order_acquire); }

 private:
  void NoteSuccess();
  void NoteFailure(std::string_view reason);

  OtlpHttpExporterOptions options_;
  http::client::UpstreamTarget target_;
  // Where a sent body's buffer goes back to; shared with the bodies, which may outlive the sender.
  std::shared_ptr<BodyBuffers> buffers_;
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> failing_{false};
};

template <typename Data>
class OtlpHttpExporter final : public Exporter<Data> {
 public:
  explicit OtlpHttpExporter(OtlpHttpExporterOptions options) : sender_(std::move(options)) {}

  boost::asio::awaitable<ExportResult> ExportAsync(const Resource& resource,
                                                   std::span<const Data> batch,
                                                   async::CancellationToken cancel) override {
    if (sender_.IsShutDown()) co_return ExportResult::kFailure;
    std::string body;
    if constexpr (std::is_same_v<Data, SpanData>) {
      // Span batches are large and frequent: written into the buffer of an earlier one.
      body = sender_.TakeBuffer();
      EncodeExportRequest(resource, batch, body);
    } else {
      body = EncodeExportRequest(resource, batch);
    }
    co_return co_await sender_.SendAsync(std::move(body), std::move(cancel));
  }

  void Shutdown() noexcept override { sender_.Shutdown(); }

 private:
  OtlpHttpSender sender_;
};

extern template class OtlpHttpExporter<SpanData>;
extern template class OtlpHttpExporter<MetricExportData>;
extern template class OtlpHttpExporter<LogRecordData>;

using OtlpSpanExporter = OtlpHttpExporter<SpanData>;
using OtlpMetricExporter = OtlpHttpExporter<MetricExportData>;
using OtlpLogRecordExporter = OtlpHttpExporter<LogRecordData>;

}  // namespace tallwick::platform::telemetry::otlp
