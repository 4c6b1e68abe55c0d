/*
 * Implements the client side of HTTP/2 connections and their streams on top of an nghttp2 session
 * driven by the shared session core. nghttp2 callbacks reach the connection, which finds the
 * stream by id and hands it fields, data, end flags or its close; removing a closed stream is
 * deferred to ProcessEvents, after nghttp2's call returns. Start spawns the read loop, the write
 * loop and an idle watcher, each holding a shared_ptr to the connection, and the end of either
 * loop closes it. Each stream with a body runs a pump coroutine that lends one part at a time to
 * nghttp2 through ProvideData, while readers wait on the stream's readable_ event, which every
 * callback sets.
 */
#include "platform/http/client/http2_client_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <new>
#include <string>

#include "platform/http/common/http2/outgoing_fields.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
using Kind = HttpRequestErrorKind;

// Flow control: a stream may have at most its window of response body unread, the connection at
// most the connection window over all its streams.
constexpr std::int32_t kStreamWindowBytes = 1 << 20;
// Sixteen times the stream window: sixteen streams can each hold a full 1 MiB window unread before
// the connection window stops them all.
constexpr std::int32_t kConnectionWindowBytes = 16 << 20;
// Size of the pump's buffer. The pump lends one part and waits until nghttp2 has taken it before
// reading again, so at most 16 KiB of request body waits per stream.
constexpr std::size_t kBodyPartBytes = 16 * 1024;
// Counted over the final head and its trailers together; only an interim head resets the count.
constexpr std::size_t kMaxFieldBytes = 64 * 1024;

}  // namespace

// ---- the request body pump ----

struct Http2ClientStream::Pump {
  explicit Pump(const asio::any_io_executor& executor) : data(executor), done(executor) {}
  std::vector<char> buffer;
  http2::OutboundData data;  // lent the part in `buffer` until nghttp2 has taken it
  // Set in Start before the coroutine is spawned and cleared when PumpAsync ends; `pulled` turns
  // true before the first read, after which TakeBackBody refuses.
  bool running = false;
  bool stopped = false;
  bool pulled = false;
  std::exception_ptr error;  // what the source threw, or a length mismatch
  asio::cancellation_signal stop;
  async::AsyncEvent done;
};

// ---- nghttp2 callbacks ----

int Http2ClientConnection::OnHeader(const nghttp2_frame& frame, std::string_view name,
                                    std::string_view value) {
  // Only HEADERS frames carry fields routed to streams; fields for an id no longer in the map are
  // ignored and the session goes on.
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  Http2ClientStream* stream = Find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  // Past the limit the stream is reset.
  return stream->OnHeader(name, value) ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int Http2ClientConnection::OnFrameRecv(const nghttp2_frame& frame) {
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS:
      if (Http2ClientStream* stream = Find(frame.hd.stream_id)) stream->OnHeadersEnd(end_stream);
      break;
    case NGHTTP2_DATA:
      // The payload already went to the stream through OnDataChunk; only the end flag matters
      // here.
      if (end_stream) {
        if (Http2ClientStream* stream = Find(frame.hd.stream_id)) stream->OnRemoteEnd();
      }
      break;
    case NGHTTP2_SETTINGS:
      // Read by OnInputFailed and Close to tell a server that never spoke HTTP/2 from one that
      // failed later.
      peer_spoke_http2_ = true;
      break;
    case NGHTTP2_GOAWAY:
      // nghttp2 closes the streams above the last one the server took (REFUSED_STREAM); nothing
      // new opens here.
      goaway_ = true;
      break;
    default:
      break;
  }
  return 0;
}

bool Http2ClientConnection::OnDataChunk(std::int32_t stream_id, std::span<const char> data) {
  Http2ClientStream* stream = Find(stream_id);
  if (stream != nullptr) stream->OnData(data);
  return stream != nullptr;
}

int Http2ClientConnection::OnFrameNotSend(const nghttp2_frame& frame, int) {
  // A request whose HEADERS never went out (GOAWAY came first): the server never saw it.
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  if (Http2ClientStream* stream = Find(frame.hd.stream_id)) {
    // Marked as not processed, so ThrowFailure reports a refusal. The stream stays in the map
    // until ProcessEvents runs, after nghttp2's call has returned.
    stream->OnClosed(NGHTTP2_REFUSED_STREAM, true);
    closed_streams_.push_back(frame.hd.stream_id);
  }
  return 0;
}

int Http2ClientConnection::OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) {
  if (Http2ClientStream* stream = Find(stream_id)) {
    // A REFUSED_STREAM close is the only code that counts as not processed.
    stream->OnClosed(error_code, error_code == NGHTTP2_REFUSED_STREAM);
    closed_streams_.push_back(stream_id);
  }
  return 0;
}

bool Http2ClientConnection::OnInputFailed(ssize_t) {
  // A protocol error, or no HTTP/2 at all when it comes before the server's SETTINGS (an
  // HTTP/1.1 server answering the preface).
  not_http2_ = !peer_spoke_http2_;
  return false;
}

// ---- the connection ----

Http2ClientConnection::Http2ClientConnection(std::unique_ptr<UpstreamConnection> connection,
                                             ClosedCallback on_closed)
    : connection_(std::move(connection)),
      on_closed_(std::move(on_closed)),
      executor_(connection_->transport->Executor()),
      session_(*connection_->transport, *this),
      idle_timer_(executor_),
      idle_since_(Clock::now()) {}

Http2ClientConnection::~Http2ClientConnection() = default;

// shared_from_this requires the connection to be owned by a shared_ptr already. The settings turn
// push off, set the 1 MiB stream window and opt out of RFC 7540 priorities.
void Http2ClientConnection::Start() {
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindowBytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  http2::Http2SessionSetup setup;
  setup.settings = settings;
  setup.connection_window_bytes = kConnectionWindowBytes;
  session_.Start(setup);
  const std::shared_ptr<Http2ClientConnection> self = shared_from_this();
  // Each coroutine holds `self`, so the connection lives at least as long as its loops.
  asio::co_spawn(executor_, RunLoopAsync(self, session_.ReadLoopAsync()), asio::detached);
  asio::co_spawn(executor_, RunLoopAsync(self, session_.WriteLoopAsync()), asio::detached);
  asio::co_spawn(executor_, IdleWatchAsync(self), asio::detached);
}

bool Http2ClientConnection::CanOpenStream(Clock::time_point now) const noexcept {
  if (IsClosed() || goaway_) return false;
  const HttpClientHandlerSettings& settings = connection_->handler->Settings();
  // For example, with a 10-minute lifetime, a connection created 10 minutes ago takes no new
  // stream even if it is otherwise idle.
  if (now - connection_->created >= settings.pooled_connection_lifetime) return false;
  const std::uint32_t limit = nghttp2_session_get_remote_settings(
      session_.Native(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // Once streams_.size() reaches the peer's MAX_CONCURRENT_STREAMS, new requests must go
  // elsewhere.
  return streams_.size() < limit;
}

Http2ClientStream* Http2ClientConnection::Find(std::int32_t id) const noexcept {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Http2ClientStream> Http2ClientConnection::OpenStream(
    const Http2RequestHead& head, std::unique_ptr<HttpBodySource> body) {
  auto stream = std::make_shared<Http2ClientStream>(shared_from_this(), std::move(body));
  // Reused on each thread and cleared on each call, so its capacity survives from one request to
  // the next.
  static thread_local std::vector<nghttp2_nv> fields;
  fields.clear();
  fields.reserve(4 + head.fields.size());
  fields.push_back(http2::MakeNv(":method", head.method));
  fields.push_back(http2::MakeNv(":scheme", head.scheme));
  fields.push_back(http2::MakeNv(":authority", head.authority));
  fields.push_back(http2::MakeNv(":path", head.path));
  for (const auto& [name, value] : head.fields)
    fields.push_back(http2::MakeNv(name, value));
  // The provider is passed only when there is a body; with none, the request ends with its HEADERS
  // frame.
  const nghttp2_data_provider provider =
      http2::DataProviderFor<Http2ClientStream, &Http2ClientStream::ProvideData>(*stream);
  const std::int32_t id =
      nghttp2_submit_request(session_.Native(), nullptr, fields.data(), fields.size(),
                             stream->WantsBodyProvider() ? &provider : nullptr, nullptr);
  // A negative id is an nghttp2 error code; the stream is never registered and no pump was
  // started.
  if (id < 0) {
    throw HttpRequestError(
        Kind::ConnectionReset,
        std::string("The HTTP/2 stream could not be opened: ") + nghttp2_strerror(id), true);
  }
  // Registered before Start so that callbacks can find the stream; Start needs the id for the
  // pump.
  streams_.emplace(id, stream);
  stream->Start(id);
  // HEADERS go out only once the write loop runs.
  WakeWriter();
  return stream;
}

void Http2ClientConnection::ProcessEvents() {
  if (closed_streams_.empty()) return;
  std::vector<std::int32_t> closed;
  // Swapped out so closes recorded while this list is processed land in the fresh vector for the
  // next call.
  closed.swap(closed_streams_);
  for (const std::int32_t id : closed)
    OnStreamFinished(id);
}

void Http2ClientConnection::OnStreamFinished(std::int32_t id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Moving the pointer out keeps the stream alive through StopPump after the erase.
  const std::shared_ptr<Http2ClientStream> stream = std::move(it->second);
  streams_.erase(it);
  stream->StopPump();
  if (streams_.empty()) {
    idle_since_ = Clock::now();
    // Wakes IdleWatchAsync so it replaces its far-off expiry with a real deadline.
    idle_timer_.cancel();
  }
}

asio::awaitable<void> Http2ClientConnection::RunLoopAsync(
    std::shared_ptr<Http2ClientConnection> self, asio::awaitable<void> loop) {
  try {
    co_await std::move(loop);
  } catch (...) {
    // A transport error ends the connection like the peer's close.
  }
  // Both loops end up here; session_.Close() lets only the first call do the work.
  self->Close();
}

// Closes the connection once it has been idle for the handler's idle time-out, or once it is
// past its lifetime with no stream open.
asio::awaitable<void> Http2ClientConnection::IdleWatchAsync(
    std::shared_ptr<Http2ClientConnection> self) {
  // Worked example: an idle time-out of 90 s, a lifetime of 10 min, and idle since 9 min after
  // creation give a deadline of min(10.5, 10) = 10 min after creation. as_tuple turns a cancelled
  // wait into a plain return rather than an exception.
  const HttpClientHandlerSettings& settings = self->connection_->handler->Settings();
  while (!self->IsClosed()) {
    const Clock::time_point now = Clock::now();
    if (self->streams_.empty()) {
      const Clock::time_point deadline =
          std::min(self->idle_since_ + settings.pooled_connection_idle_timeout,
                   self->connection_->created + settings.pooled_connection_lifetime);
      if (now >= deadline) {
        self->Shutdown();
        break;
      }
      self->idle_timer_.expires_at(deadline);
    } else {
      self->idle_timer_.expires_at(Clock::time_point::max());
    }
    // Cancelled when the last stream ends or the connection closes; either way, look again.
    co_await self->idle_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Http2ClientConnection::Shutdown() noexcept {
  if (IsClosed()) return;
  goaway_ = true;
  if (streams_.empty()) {
    // With nothing open, the session is ended with GOAWAY(NO_ERROR) at once; otherwise only GOAWAY
    // is sent and the open streams may finish.
    nghttp2_session_terminate_session(session_.Native(), NGHTTP2_NO_ERROR);
    WakeWriter();
  } else {
    session_.SubmitGoaway();
  }
}

void Http2ClientConnection::Close() noexcept {
  // False when the session was already closed, so the rest runs once.
  if (!session_.Close()) return;
  goaway_ = true;
  idle_timer_.cancel();
  // Moved out first: nothing that runs from here finds a stream in the map.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    // A stream fails as "not HTTP/2" when input failed before the server's SETTINGS, or when no
    // SETTINGS came and its head never arrived.
    stream->OnConnectionLost(not_http2_ || (!peer_spoke_http2_ && !stream->HeadReceived()));
    stream->StopPump();
  }
  if (on_closed_) {
    // Cleared before the call, so a Close reached from inside the callback does not call it again.
    const ClosedCallback on_closed = std::move(on_closed_);
    on_closed_ = nullptr;
    on_closed(*this);
  }
}

// ---- the stream ----

Http2ClientStream::Http2ClientStream(std::shared_ptr<Http2ClientConnection> connection,
                                     std::unique_ptr<HttpBodySource> body)
    : connection_(std::move(connection)),
      readable_(connection_->Executor()),
      body_(std::move(body)) {
  version = 20;
  // Copied from the connection this stream runs on.
  alpn = connection_->Connection().alpn;
}

Http2ClientStream::~Http2ClientStream() = default;

void Http2ClientStream::Start(std::int32_t id) {
  id_ = id;
  // Without a body there is no pump; WantsBodyProvider was false and nghttp2 was given no
  // provider.
  if (!body_) return;
  // Marked running before the spawn, so a StopPump that comes before the first resume still takes
  // effect and the pump's first check exits.
  pump_ = std::make_unique<Pump>(connection_->Executor());
  pump_->running = true;
  // Asio still uses the pump's cancellation slot after the coroutine has ended (a pump that never
  // had to wait resumes once more through the executor before its completion): the completion
  // handler keeps the stream, which owns the signal, alive until then.
  asio::co_spawn(
      connection_->Executor(), PumpAsync(shared_from_this()),
      asio::bind_cancellation_slot(pump_->stop.slot(),
                                   [keep = shared_from_this()](const std::exception_ptr&) {}));
}

void Http2ClientStream::WatchCancellation() {
  if (!cancellation.CanBeCanceled()) return;
  // The token may fire on another thread: the reset runs on the connection's.
  std::weak_ptr<Http2ClientStream> weak = weak_from_this();
  const asio::any_io_executor executor = connection_->Executor();
  on_cancel_ = cancellation.Register([weak, executor] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->Abort();
    });
  });
}

// Worked example: with a length of 40000, the parts are 16384, 16384 and 7232, then a read of 0
// with a total of 40000 finishes the data with the source's trailers. A 0 at a total of 30000
// throws "shorter".
asio::awaitable<void> Http2ClientStream::PumpAsync(std::shared_ptr<Http2ClientStream> self) {
  Pump& pump = *self->pump_;
  if (pump.stopped || !self->body_) {
    pump.running = false;
    pump.done.Set();
    co_return;
  }
  HttpBodySource& body = *self->body_;
  const std::optional<std::uint64_t> length = body.Length();
  pump.buffer.resize(kBodyPartBytes);
  std::uint64_t total = 0;
  try {
    while (!pump.stopped) {
      // The lent part is still in `buffer` until nghttp2 takes it, so the buffer may not be
      // refilled yet.
      if (pump.data.Pending()) {
        co_await pump.data.WaitTakenAsync();
        continue;
      }
      std::size_t n = 0;
      pump.pulled = true;
      try {
        n = co_await body.ReadAsync(pump.buffer);
        total += n;
        if (length && total > *length) {
          throw InvalidOperationError("The request body is longer than its length.");
        }
        if (length && n == 0 && total != *length) {
          throw InvalidOperationError("The request body is shorter than its length.");
        }
      } catch (...) {
        // An error raised after a stop is ignored: the stop already decided the stream's fate.
        if (!pump.stopped) pump.error = std::current_exception();
        break;
      }
      if (pump.stopped) break;
      if (n == 0) {
        pump.data.Finish(body.Trailers());
      } else {
        pump.data.Lend(std::span<const char>(pump.buffer.data(), n));
      }
      // Asks nghttp2 to call ProvideData again for this stream; waking the writer lets it send.
      nghttp2_session_resume_data(self->connection_->Native(), self->id_);
      self->connection_->WakeWriter();
      if (n == 0) break;
    }
  } catch (...) {
    // The wait was cancelled: the pump was stopped.
  }
  // A stream that is already closed needs no reset.
  if (pump.error && !self->closed_) {
    // The source failed: the server must not take the truncated body for a whole one.
    nghttp2_submit_rst_stream(self->connection_->Native(), NGHTTP2_FLAG_NONE, self->id_,
                              NGHTTP2_CANCEL);
    self->connection_->WakeWriter();
  }
  pump.running = false;
  self->body_.reset();
  // Wakes WaitHeadAsync and the body readers so they see pump.error; `done` releases
  // StopRequestBodyAsync.
  self->readable_.Set();
  pump.done.Set();
}

ssize_t Http2ClientStream::ProvideData(std::uint8_t* buffer, std::size_t length,
                                       std::uint32_t* flags) {
  // Returning this error from the data callback makes nghttp2 reset the stream.
  if (!pump_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Pump& pump = *pump_;
  // A body that failed or was stopped never ends as if it were whole.
  if ((pump.error || pump.stopped) && !pump.data.Pending() && !pump.data.Finished()) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return pump.data.Provide(connection_->Native(), id_, buffer, length, flags);
}

bool Http2ClientStream::TakeBackBody(std::unique_ptr<HttpBodySource>& body) noexcept {
  // No pump means no body was given, so the request can always go out again.
  if (!pump_) return true;
  // Once the source was read, or the pump has already released it, it cannot be replayed.
  if (pump_->pulled || !body_) return false;
  StopPump();
  body = std::move(body_);
  return true;
}

void Http2ClientStream::StopPump() noexcept {
  if (!pump_ || !pump_->running || pump_->stopped) return;
  // Set before waking, so the pump sees the stop when its awaited data wait or read resumes.
  pump_->stopped = true;
  pump_->data.Wake();
  pump_->stop.emit(asio::cancellation_type::terminal);
}

bool Http2ClientStream::OnHeader(std::string_view name, std::string_view value) {
  // As for HTTP/1.1 heads: at most 64 KiB of fields (with HPACK's 32 bytes per field).
  field_bytes_ += name.size() + value.size() + 32;
  if (field_bytes_ > kMaxFieldBytes) {
    too_large_ = true;
    return false;
  }
  if (head_done_) {
    trailers.Add(name, value);
    return true;
  }
  if (name == ":status") {
    int code = 0;
    for (const char c : value)
      code = code * 10 + (c - '0');  // nghttp2 has checked it is three digits
    status = code;
    return true;
  }
  // Pseudo-fields other than :status are dropped; they never reach `headers`.
  if (!name.empty() && name.front() == ':') return true;
  headers.Add(name, value);
  return true;
}

void Http2ClientStream::OnHeadersEnd(bool end_stream) {
  if (!head_done_) {
    // Status, fields and the byte count are reset, so each interim head is parsed from scratch and
    // does not use up the final head's budget.
    if (status >= 100 && status < 200) {
      // An interim answer (100 Continue, 103 Early Hints): the final one follows.
      status = 0;
      headers.Clear();
      field_bytes_ = 0;
    } else {
      head_done_ = true;
    }
  }
  if (end_stream) remote_ended_ = true;
  readable_.Set();
}

void Http2ClientStream::OnData(std::span<const char> data) {
  // After an abort, the bytes are consumed at once, so the window reopens and the abandoned stream
  // does not hold the connection back.
  if (aborted_) {
    connection_->Session().Consume(id_, data.size());
    return;
  }
  received_.Append(data);
  readable_.Set();
}

void Http2ClientStream::OnRemoteEnd() noexcept {
  remote_ended_ = true;
  readable_.Set();
}

void Http2ClientStream::OnClosed(std::uint32_t error_code, bool not_processed) noexcept {
  // The first report wins; a stream may be reported closed both by OnFrameNotSend and by
  // OnStreamClose.
  if (closed_) return;
  closed_ = true;
  error_code_ = error_code;
  not_processed_ = not_processed;
  readable_.Set();
}

void Http2ClientStream::OnConnectionLost(bool not_http2) noexcept {
  not_http2_ = not_http2;
  OnClosed(NGHTTP2_NO_ERROR, false);
}

// Checked in order, so a source failure hides a reset that it caused. Falling through means a
// clean close before the response ended.
void Http2ClientStream::ThrowFailure() const {
  if (pump_ && pump_->error) std::rethrow_exception(pump_->error);
  if (too_large_) {
    throw HttpRequestError(Kind::MalformedResponse,
                           "The response's header or trailer fields are too large.");
  }
  if (not_http2_) {
    throw HttpRequestError(Kind::ProtocolNotSupported,
                           "The server did not answer in HTTP/2 with prior knowledge.");
  }
  if (not_processed_) {
    throw HttpRequestError(Kind::ConnectionReset,
                           "The server refused the HTTP/2 stream; it did not process the request.",
                           true);
  }
  if (error_code_ != NGHTTP2_NO_ERROR) {
    throw HttpRequestError(Kind::ConnectionReset, std::string("The server reset the stream: ") +
                                                      nghttp2_http2_strerror(error_code_) + ".");
  }
  throw HttpRequestError(Kind::ConnectionReset, "The connection closed before the response ended.");
}

asio::awaitable<void> Http2ClientStream::WaitHeadAsync() {
  for (;;) {
    if (head_done_) co_return;
    // A final head that has arrived is returned even when the stream has closed since then.
    if (aborted_ || closed_ || (pump_ && pump_->error)) ThrowFailure();
    co_await readable_.WaitAsync();
  }
}

std::optional<std::size_t> Http2ClientStream::TryReadBufferedBody(std::span<char> buffer) {
  if (buffer.empty() || body_done) return 0;
  // Read hands the taken bytes' window back to the session, so the server may send more.
  if (!received_.Empty()) return received_.Read(connection_->Session(), id_, buffer);
  if (remote_ended_) {
    body_done = true;
    return 0;
  }
  if (aborted_) throw InvalidOperationError("The response body can no longer be read.");
  if (closed_ || (pump_ && pump_->error)) ThrowFailure();
  // nullopt means nothing is buffered yet and the caller must wait on readable_.
  return std::nullopt;
}

asio::awaitable<std::size_t> Http2ClientStream::ReadBodyPartAsync(std::span<char> buffer) {
  for (;;) {
    if (const std::optional<std::size_t> n = TryReadBufferedBody(buffer)) co_return *n;
    co_await readable_.WaitAsync();
  }
}

void Http2ClientStream::DropReceived() noexcept {
  received_.Discard(connection_->Session(), id_);
}

void Http2ClientStream::Abort() noexcept {
  // Runs even on a repeated abort; StopPump itself does nothing the second time.
  StopPump();
  if (aborted_) return;
  aborted_ = true;
  if (!closed_ && !connection_->IsClosed()) {
    nghttp2_submit_rst_stream(connection_->Native(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    connection_->WakeWriter();
  }
  // Returns the window of everything buffered but never read.
  DropReceived();
  readable_.Set();
}

asio::awaitable<void> Http2ClientStream::StopRequestBodyAsync() {
  // With no pump running, nothing else uses the source, so it can be released at once.
  if (!pump_ || !pump_->running) {
    body_.reset();
    co_return;
  }
  // The response ended (or the caller gave up) before the body did: the rest is not wanted.
  StopPump();
  if (!closed_ && !connection_->IsClosed()) {
    nghttp2_submit_rst_stream(connection_->Native(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    connection_->WakeWriter();
  }
  // Returns only once the pump has ended and let go of the source.
  while (pump_->running)
    co_await pump_->done.WaitAsync();
}

}  // namespace tallwick::platform::http::client
