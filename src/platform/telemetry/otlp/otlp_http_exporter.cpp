#include "platform/telemetry/otlp/otlp_http_exporter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/awaitable_cancellation.h"
#include "platform/core/errors.h"

namespace tallwick::platform::telemetry::otlp {

namespace {

using http::client::HttpClient;
using http::client::HttpClientRequest;
using http::client::HttpClientResponse;

// A collector answers with a small ExportServiceResponse; more than this is not read, and the
// connection is then not reused.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

boost::asio::awaitable<int> PostAsync(HttpClient client, HttpClientRequest request,
                                      async::CancellationToken cancel) {
  HttpClientResponse response = co_await client.SendAsync(std::move(request), cancel);
  // The answer is read to its end so that the connection goes back to the pool.
  std::array<char, 4096> buffer;
  std::size_t total = 0;
  while (total <= kMaxAnswerBytes) {
    const std::size_t read = co_await response.ReadBodyAsync(buffer);
    if (read == 0) break;
    total += read;
  }
  co_return response.StatusCode();
}

}  // namespace

// One spare body buffer: the largest one sent so far.
struct BodyBuffers {
  std::mutex mutex;
  std::string spare;

  std::string Take() {
    std::lock_guard lock(mutex);
    std::string buffer = std::move(spare);
    spare = std::string();
    return buffer;
  }
  void GiveBack(std::string buffer) {
    std::lock_guard lock(mutex);
    if (buffer.capacity() > spare.capacity()) spare = std::move(buffer);
  }
};

namespace {

// A body in memory whose buffer goes back to the sender's spare once the exchange is done with it.
class RecycledBodySource final : public http::client::HttpBodySource {
 public:
  RecycledBodySource(std::string text, std::shared_ptr<BodyBuffers> buffers)
      : text_(std::move(text)), buffers_(std::move(buffers)) {}
  RecycledBodySource(const RecycledBodySource&) = delete;
  RecycledBodySource& operator=(const RecycledBodySource&) = delete;
  ~RecycledBodySource() override { buffers_->GiveBack(std::move(text_)); }

  std::optional<std::uint64_t> Length() const override { return text_.size(); }
  boost::asio::awaitable<std::size_t> ReadAsync(std::span<char> buffer) override {
    const std::size_t count = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, count);
    offset_ += count;
    co_return count;
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
  std::shared_ptr<BodyBuffers> buffers_;
};

}  // namespace

OtlpHttpSender::OtlpHttpSender(OtlpHttpExporterOptions options)
    : options_(std::move(options)),
      target_(http::client::UpstreamTarget::FromUri(options_.endpoint)),
      buffers_(std::make_shared<BodyBuffers>()) {
  if (!options_.http_client) throw ArgumentError("An OTLP exporter needs an HTTP client function.");
}

boost::asio::awaitable<ExportResult> OtlpHttpSender::SendAsync(std::string body,
                                                               async::CancellationToken cancel) {
  if (IsShutDown()) co_return ExportResult::kFailure;
  std::string failure;
  try {
    HttpClientRequest request;
    request.method = "POST";
    request.target = target_;
    request.headers.Add("Content-Type", "application/x-protobuf");
    // An export traced by the client's instrumentation would make spans to export, without end.
    request.instrumented = false;
    request.body = std::make_unique<RecycledBodySource>(std::move(body), buffers_);
    // Each step is a statement of its own: no temporary shares a full-expression with co_await.
    HttpClient client = options_.http_client();
    auto post = PostAsync(std::move(client), std::move(request), std::move(cancel));
    auto bounded = async::WithTimeout(std::move(post), options_.timeout);
    const int status = co_await std::move(bounded);
    if (status >= 200 && status < 300) {
      NoteSuccess();
      co_return ExportResult::kSuccess;
    }
    failure = "HTTP status " + std::to_string(status);
  } catch (const OperationCanceledError&) {
    // The caller went away: not the collector's fault, nothing to report.
    co_return ExportResult::kFailure;
  } catch (const TimeoutError&) {
    failure = "no answer within " + std::to_string(options_.timeout.count()) + " ms";
  } catch (const std::exception& error) {
    failure = error.what();
  }
  NoteFailure(failure);
  co_return ExportResult::kFailure;
}

std::string OtlpHttpSender::TakeBuffer() {
  return buffers_->Take();
}

void OtlpHttpSender::NoteSuccess() {
  if (failing_.exchange(false, std::memory_order_acq_rel))
    options_.logger.LogInformation("OTLP export to {Endpoint} succeeded again.",
                                   options_.endpoint.ToString());
}

void OtlpHttpSender::NoteFailure(std::string_view reason) {
  // The line puts its own full stop after the reason.
  while (!reason.empty() && reason.back() == '.')
    reason.remove_suffix(1);
  if (!failing_.exchange(true, std::memory_order_acq_rel))
    options_.logger.LogWarning(
        "OTLP export to {Endpoint} failed: {Reason}. Further failures are not logged until an "
        "export succeeds.",
        options_.endpoint.ToString(), reason);
}

template class OtlpHttpExporter<SpanData>;
template class OtlpHttpExporter<MetricExportData>;
template class OtlpHttpExporter<LogRecordData>;

}  // namespace tallwick::platform::telemetry::otlp
