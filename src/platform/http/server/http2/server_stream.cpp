/*
 * Serves one request/response exchange on an HTTP/2 stream: the connection's nghttp2 callbacks
 * feed it request fields, DATA and end-of-stream, while the handler reads the body through
 * ReadBodyAsync and answers through WriteBodyAsync and CompleteAsync. Request bytes wait in body_,
 * and their flow-control credit is given back only as they are read or discarded. Response bytes
 * are lent to response_body_, and nghttp2 pulls them through ReadResponseData. The flags aborted_,
 * closed_, response_started_, response_end_sent_ and handler_running_ decide each path.
 * MarkAborted wakes both waiters and fires RequestAborted, and OnHandlerFinished ends the response
 * after the handler returns.
 */
#include "platform/http/server/http2/server_stream.h"

#include <algorithm>
#include <utility>

#include "platform/core/errors.h"
#include "platform/http/common/http2/outgoing_fields.h"
#include "platform/http/server/http2/http2_connection.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::http2 {
namespace {

using Clock = StreamDataRate::Clock;

// Together with HEAD, these statuses make BodySuppressed true.
bool StatusHasNoBody(int status) noexcept {
  return status == 204 || status == 304;
}

}  // namespace

// Times a ReadBodyAsync that waits for DATA.
class ServerStream::ReadWait {
 public:
  // Built just before the wait, so the destructor closes the timed interval on every way out,
  // including an exception from the wait.
  explicit ReadWait(ServerStream& stream) noexcept : stream_(stream) {
    stream_.read_rate_.BeginWait(Clock::now());
  }
  ~ReadWait() { stream_.read_rate_.EndWait(Clock::now()); }
  ReadWait(const ReadWait&) = delete;
  ReadWait& operator=(const ReadWait&) = delete;

 private:
  ServerStream& stream_;
};

// Lends a WriteBodyAsync buffer to the data provider and takes it back on every way out.
class ServerStream::WriteWait {
 public:
  // Lends the buffer before resume_data lets the provider run; Withdraw in the destructor keeps
  // the provider from reading the caller's buffer after WriteBodyAsync returns or throws.
  WriteWait(ServerStream& stream, std::span<const char> data) noexcept : stream_(stream) {
    stream_.response_body_.Lend(data);
    stream_.write_rate_.BeginWait(Clock::now());
  }
  ~WriteWait() {
    stream_.response_body_.Withdraw();
    stream_.write_rate_.EndWait(Clock::now());
  }
  WriteWait(const WriteWait&) = delete;
  WriteWait& operator=(const WriteWait&) = delete;

 private:
  ServerStream& stream_;
};

ServerStream::ServerStream(Http2Connection& connection, std::int32_t id)
    : connection_(connection),
      id_(id),
      head_(connection.Limits().max_header_list_bytes),
      read_rate_(connection.Limits().min_request_body_bytes_per_second,
                 connection.Limits().min_request_body_grace),
      body_available_(connection.Executor()),
      response_body_(connection.Executor()),
      write_rate_(connection.Limits().min_response_bytes_per_second,
                  connection.Limits().min_response_grace) {
  SetRequestNumber(static_cast<std::uint32_t>(id));
}

ServerStream::~ServerStream() = default;

const ConnectionInfo& ServerStream::Connection() const noexcept {
  return connection_.Info();
}

nghttp2_session* ServerStream::Native() const noexcept {
  return connection_.Native();
}

void ServerStream::ThrowIfAborted() const {
  if (aborted_) throw OperationCanceledError("The request was aborted.");
}

// ---- request body ----

bool ServerStream::AddTrailerField(std::string_view name, std::string_view value) {
  // Counts 32 bytes of overhead per field, as HTTP/2 header list sizes do: "x-sum: abc" adds 5 + 3
  // + 32 = 40. The total grows even when the limit is exceeded, so every later field is refused as
  // well.
  trailer_bytes_ += name.size() + value.size() + 32;
  if (trailer_bytes_ > connection_.Limits().max_header_list_bytes) return false;
  request_trailers_.Add(std::string(name), std::string(value));
  return true;
}

void ServerStream::OnData(std::span<const char> data) {
  // Bytes nobody will read are consumed at once, so the client's window reopens instead of
  // stalling.
  if (discard_body_ || aborted_) {
    connection_.Session().Consume(id_, data.size());
    return;
  }
  // Kept until ReadBodyAsync reads it; only then is the credit returned.
  body_.Append(data);
  read_rate_.Moved(Clock::now(), data.size());
  body_available_.Set();
}

void ServerStream::OnRemoteEnd() noexcept {
  body_ended_ = true;
  body_available_.Set();
}

boost::asio::awaitable<std::size_t> ServerStream::ReadBodyAsync(std::span<char> buffer) {
  if (buffer.empty()) co_return 0;
  for (;;) {
    // Buffered bytes come before the end and abort checks, so data received before END_STREAM is
    // read out first.
    if (!body_.Empty()) co_return body_.Read(connection_.Session(), id_, buffer);
    if (body_ended_) co_return 0;
    if (aborted_ || closed_) throw OperationCanceledError("The request was aborted.");
    // 100 Continue goes out only when the handler first waits for body bytes, so a handler that
    // answers without reading never invites the body.
    MaybeSendContinue();
    ReadWait wait(*this);
    // The loop checks again after each wake, since Set comes from new data, END_STREAM or an
    // abort.
    co_await body_available_.WaitAsync();
  }
}

void ServerStream::MaybeSendContinue() {
  // Checked once per stream; once a final status is submitted, an interim 100 is pointless.
  if (continue_checked_ || response_started_) return;
  continue_checked_ = true;
  const auto expect = request_.headers.Get("expect");
  if (!expect || !EqualsIgnoreCase(*expect, "100-continue")) return;
  const nghttp2_nv field = MakeNv(":status", "100");
  // A failed submit is ignored, and the read still waits for DATA.
  if (nghttp2_submit_headers(Native(), NGHTTP2_FLAG_NONE, id_, nullptr, &field, 1, nullptr) >= 0) {
    connection_.WakeWriter();
  }
}

void ServerStream::DiscardRequestBody() noexcept {
  discard_body_ = true;
  body_.Discard(connection_.Session(), id_);
}

// ---- response ----

bool ServerStream::BodySuppressed() const noexcept {
  return request_.method == "HEAD" || StatusHasNoBody(response_.status);
}

void ServerStream::SubmitResponseHeaders(bool with_body) {
  // Informational statuses cannot end an exchange: 100, or an unset 0, throws here.
  if (response_.status < 200 || response_.status > 999) {
    throw InvalidOperationError("An HTTP/2 response needs a final status code (200-999).");
  }
  const OutgoingFields fields = OutgoingFields::ForResponse(response_.status, response_.headers);
  const nghttp2_data_provider provider =
      DataProviderFor<ServerStream, &ServerStream::ReadResponseData>(*this);
  // Without a provider, the HEADERS frame carries END_STREAM.
  const int rv = nghttp2_submit_response(Native(), id_, fields.Fields().data(),
                                         fields.Fields().size(), with_body ? &provider : nullptr);
  // Throwing here leaves response_started_ false, so a failing handler can still be answered with
  // a 500.
  if (rv != 0) throw OperationCanceledError("The stream is no longer open.");
  response_started_ = true;
  // For HEAD or 204/304, later writes are dropped silently, though headers were submitted with a
  // provider.
  suppress_body_ = BodySuppressed();
  connection_.WakeWriter();
}

boost::asio::awaitable<void> ServerStream::StartResponseAsync() {
  if (response_started_) co_return;
  ThrowIfAborted();
  SubmitResponseHeaders(true);
}

boost::asio::awaitable<void> ServerStream::WriteBodyAsync(std::span<const char> data) {
  ThrowIfAborted();
  if (response_body_.Finished())
    throw InvalidOperationError("The response has already been completed.");
  if (!response_started_) SubmitResponseHeaders(true);
  // An empty write still submits the headers.
  if (data.empty()) co_return;
  if (suppress_body_) co_return;

  WriteWait wait(*this, data);
  nghttp2_session_resume_data(Native(), id_);
  connection_.WakeWriter();
  // Waits until the provider has taken every lent byte; MarkAborted wakes this loop, so the check
  // inside ends it with an exception.
  while (response_body_.Pending()) {
    ThrowIfAborted();
    co_await response_body_.WaitTakenAsync();
  }
}

ssize_t ServerStream::ReadResponseData(std::uint8_t* buffer, std::size_t length,
                                       std::uint32_t* flags) {
  // Deferred rather than read: the stream is being reset and the lent buffer may be withdrawn.
  if (aborted_) return NGHTTP2_ERR_DEFERRED;
  const ssize_t n = response_body_.Provide(Native(), id_, buffer, length, flags);
  if (n > 0) write_rate_.Moved(Clock::now(), static_cast<std::size_t>(n));
  return n;
}

void ServerStream::CompleteResponse(const HttpHeaders* trailers) {
  if (response_body_.Finished()) return;
  if (!response_started_) {
    // A handler returning status 200 without writing gets "content-length: 0", unless the body is
    // suppressed.
    if (!response_.headers.Contains("content-length") && !BodySuppressed()) {
      response_.headers.Set("content-length", "0");
    }
    // Nothing written: the header block can end the stream unless trailers follow. A head that
    // cannot be submitted leaves the response unfinished, for the 500 that replaces it.
    SubmitResponseHeaders(trailers != nullptr && !trailers->Empty());
    // Called after the submit, so a throw from the submit leaves the response unfinished.
    response_body_.Finish(trailers);
    return;
  }
  response_body_.Finish(trailers);
  // The provider may have deferred while waiting for more data; resuming it lets it send
  // END_STREAM or trailers.
  nghttp2_session_resume_data(Native(), id_);
  connection_.WakeWriter();
}

boost::asio::awaitable<void> ServerStream::CompleteAsync(const HttpHeaders* trailers) {
  if (response_body_.Finished()) co_return;
  ThrowIfAborted();
  CompleteResponse(trailers);
}

void ServerStream::OnResponseEndSent() {
  response_end_sent_ = true;
  MaybeStopRequestBody();
}

void ServerStream::MaybeStopRequestBody() noexcept {
  // Only after our END_STREAM, with the handler returned and the stream still open; a non-zero
  // remote close means the client already finished sending.
  if (!response_end_sent_ || handler_running_ || closed_ || aborted_) return;
  if (nghttp2_session_get_stream_remote_close(Native(), id_) != 0) return;
  nghttp2_submit_rst_stream(Native(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
  connection_.WakeWriter();
}

// ---- ending ----

void ServerStream::MarkAborted() noexcept {
  // Runs once: the body is discarded first, then both waiters are woken so they see aborted_, then
  // the token fires.
  if (aborted_) return;
  aborted_ = true;
  DiscardRequestBody();
  body_available_.Set();
  response_body_.Wake();
  try {
    aborted_source_.Cancel();
  } catch (...) {
    // A handler's callback failed; the stream is ending regardless.
  }
}

void ServerStream::ResetStream(std::uint32_t error_code) noexcept {
  if (aborted_ || closed_) return;
  nghttp2_submit_rst_stream(Native(), NGHTTP2_FLAG_NONE, id_, error_code);
  connection_.WakeWriter();
  MarkAborted();
}

void ServerStream::Abort() noexcept {
  ResetStream(NGHTTP2_INTERNAL_ERROR);
}

void ServerStream::DropRequest() noexcept {
  ResetStream(NGHTTP2_CANCEL);
}

void ServerStream::OnClosed() noexcept {
  closed_ = true;
}

void ServerStream::NotifyClosed() noexcept {
  // Closed before both sides ended: a reset, by the client or by us.
  if (!response_end_sent_ || !body_ended_) {
    MarkAborted();
  } else {
    // A clean close still returns credit for bytes the handler left unread.
    DiscardRequestBody();
  }
}

void ServerStream::OnConnectionEnded() noexcept {
  // Setting closed_ first stops ResetStream from submitting an RST for a stream that no longer
  // exists.
  closed_ = true;
  MarkAborted();
}

boost::asio::awaitable<std::unique_ptr<ByteTransport>> ServerStream::UpgradeAsync() {
  throw InvalidOperationError("HTTP/2 requests cannot be upgraded.");
  // The co_return makes this a coroutine, so the error surfaces when the result is awaited.
  co_return nullptr;
}

void ServerStream::OnHandlerFinished(std::exception_ptr failure) noexcept {
  // Cleared first, so Finished and MaybeStopRequestBody see the handler as done.
  handler_running_ = false;
  DiscardRequestBody();
  if (!aborted_ && !closed_) {
    try {
      // Success completes the response; a failure before the headers becomes a bare 500; a failure
      // after them can only reset the stream.
      if (failure == nullptr) {
        CompleteResponse(nullptr);
      } else if (!response_started_) {
        response_.status = 500;
        response_.headers.Clear();
        CompleteResponse(nullptr);
      } else {
        ResetStream(NGHTTP2_INTERNAL_ERROR);
      }
    } catch (...) {
      // The headers could not be submitted (an invalid status, a stream nghttp2 no longer has).
      ResetStream(NGHTTP2_INTERNAL_ERROR);
    }
  }
  MaybeStopRequestBody();
}

void ServerStream::RespondWithoutHandler(int status) noexcept {
  DiscardRequestBody();
  // Only the body discard happens on a stream already gone.
  if (aborted_ || closed_) return;
  response_.status = status;
  try {
    CompleteResponse(nullptr);
  } catch (...) {
    ResetStream(NGHTTP2_INTERNAL_ERROR);
  }
}

void ServerStream::CheckDataRates(StreamDataRate::Clock::time_point now) {
  if (aborted_ || closed_) return;
  // Either direction being too slow resets only this stream with CANCEL.
  if (read_rate_.TooSlow(now) || write_rate_.TooSlow(now)) ResetStream(NGHTTP2_CANCEL);
}

}  // namespace tallwick::platform::http::http2
