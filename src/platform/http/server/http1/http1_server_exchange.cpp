/*
 * Runs one HTTP/1.1 request/response over the connection's shared read buffer and transport.
 * TryReadHead and ReadHeadAsync parse the head and derive the body kind, keep-alive,
 * expect-continue and upgrade flags. ReadBodyAsync then pulls a length-delimited or chunked body
 * through the same buffer, sending 100 Continue only on the first read. PrepareHead fixes the
 * response framing once, and WriteBodyAsync and CompleteAsync each try an immediate write,
 * awaiting only when the transport takes less than everything. After the application returns,
 * FinishAsync completes the response and drains a small unread body so the connection can be
 * reused; any step that leaves the stream unusable clears keep_alive_.
 */
#include "platform/http/server/http1/http1_server_exchange.h"

#include <array>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <exception>

#include "platform/core/errors.h"
#include "platform/http/common/http_chars.h"
#include "platform/http/server/http1/chunked_body.h"
#include "platform/http/server/http1/http1_connection.h"
#include "platform/http/server/http1/response_head.h"
#include "platform/http/server/http1/upgraded_server_stream.h"

namespace tallwick::platform::http::http1 {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";
// An unread request body up to this size is read and dropped to keep the connection; a larger
// one closes it.
constexpr std::uint64_t kMaxDrainBytes = 1024 * 1024;

// Renders `value` in lowercase hex for a chunk-size line, e.g. 300 becomes "12c". 24 chars hold
// any 64-bit value, which needs at most 16 hex digits.
void AppendHex(std::string& out, std::size_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value, 16);
  out.append(digits, result.ptr);
}

}  // namespace

// The parser fills request_ and trailers_, and the head reader feeds it from the connection's read
// buffer. Both are capped at the server's max_request_header_bytes.
Http1ServerExchange::Http1ServerExchange(Http1Connection& connection, std::uint32_t number)
    : connection_(connection),
      parser_(request_, trailers_, connection.server_.limits.max_request_header_bytes,
              connection.info_.is_tls),
      head_reader_(connection.buffer_, parser_,
                   connection.server_.limits.max_request_header_bytes) {
  // One allocation each for the usual number of fields, instead of one per doubling.
  request_.headers.Reserve(16);
  response_.headers.Reserve(8);
  SetRequestNumber(number);
}

const ConnectionInfo& Http1ServerExchange::Connection() const noexcept {
  return connection_.info_;
}

async::CancellationToken Http1ServerExchange::RequestAborted() const noexcept {
  // The token is taken before any peer watch starts.
  async::CancellationToken token = connection_.core_->AbortedToken();
  // From now on a client that goes away is noticed while the handler runs.
  if (body_done_) connection_.WatchPeer();
  return token;
}

void Http1ServerExchange::Abort() noexcept {
  // A request aborted by the application never lets the connection carry another request.
  keep_alive_ = false;
  connection_.core_->Abort(AbortReason::Application);
}

// Keeps the reason of an earlier abort; otherwise the failure is recorded as the peer having
// closed.
void Http1ServerExchange::ThrowAborted() {
  ConnectionCore& core = *connection_.core_;
  keep_alive_ = false;
  if (!core.IsAborted()) core.Abort(AbortReason::PeerClosed);
  throw OperationCanceledError(std::string("The request was aborted: ") + Describe(core.Reason()) +
                               ".");
}

// ---- request head ----

int Http1ServerExchange::TryReadHead() {
  // TryReadSome takes only what the transport already holds, so parsing never waits here; a
  // pipelined next head may already sit in the buffer.
  const int head = head_reader_.Read(
      [&transport = connection_.transport_](std::span<char> space) -> std::optional<std::size_t> {
        return transport.TryReadSome(space);
      });
  // Closed, incomplete or refused (a status such as 431) is passed through unchanged.
  if (head != kHeadReady) return head;

  keep_alive_ = parser_.keep_alive();
  head_request_ = request_.method == "HEAD";
  // Chunked takes precedence over Content-Length. With neither, body_kind_ stays None and
  // body_done_ keeps its initial true. Content-Length: 0 also gives None, with the body done at
  // once.
  if (parser_.chunked()) {
    body_kind_ = BodyKind::Chunked;
    body_done_ = false;
  } else if (const auto length = parser_.content_length()) {
    request_.content_length = static_cast<std::int64_t>(*length);
    body_remaining_ = *length;
    body_kind_ = *length > 0 ? BodyKind::Length : BodyKind::None;
    body_done_ = *length == 0;
  }
  request_.has_body = body_kind_ != BodyKind::None;
  // Expect: 100-continue matters only while body bytes are still owed.
  expect_continue_ = parser_.ExpectsContinue() && !body_done_;
  // Upgrades are recognised only on HTTP/1.1. They need the `upgrade` token in Connection and a
  // non-empty Upgrade list. WebSocket additionally needs GET, the `websocket` token, a key and
  // version 13.
  if (request_.version == HttpVersion::Http11) {
    const std::optional<std::string_view> connection = request_.headers.Get("Connection");
    request_.is_upgrade = connection && ListContainsToken(*connection, "upgrade") &&
                          !parser_.UpgradeProtocols().empty();
    request_.is_websocket = request_.is_upgrade && request_.method == "GET" &&
                            ListContainsToken(parser_.UpgradeProtocols(), "websocket") &&
                            parser_.HasWebSocketKey() && parser_.WebSocketVersion13();
  }
  // A request without a body is finished reading, so a client disconnect can be watched for at
  // once.
  if (body_done_) connection_.WatchPeer();
  return kHeadReady;
}

asio::awaitable<int> Http1ServerExchange::ReadHeadAsync() {
  // TryReadHead has just found the head incomplete and the socket empty.
  for (;;) {
    co_await connection_.transport_.WaitReadableAsync();
    const int head = TryReadHead();
    if (head != kNeedMore) co_return head;
  }
}

bool Http1ServerExchange::NeedsFinishing() const noexcept {
  // Finishing is needed when the response is incomplete, or when unread body bytes would block the
  // next request on a kept-alive connection. An unread body on a closing connection does not
  // matter.
  if (upgraded_ || !connection_.transport_.IsOpen()) return false;
  return !completed_ || (keep_alive_ && !body_done_);
}

// ---- request body ----

asio::awaitable<std::size_t> Http1ServerExchange::ReadBodyAsync(std::span<char> buffer) {
  // A result of 0 means end of body; an empty buffer returns 0 without sending 100 Continue.
  if (buffer.empty() || body_done_) co_return 0;
  connection_.StopWatchingPeer();
  // The interim 100 is sent only before a final response head; after one has started it would be
  // out of order.
  if (expect_continue_ && !continue_sent_ && !started_) co_await SendContinueAsync();

  std::size_t read = 0;
  bool malformed = false;
  bool failed = false;
  // Transport errors are turned into OperationCanceledError through ThrowAborted, after the try
  // block.
  try {
    if (body_kind_ == BodyKind::Chunked) {
      read = co_await ReadChunkedBodyAsync(buffer, malformed);
    } else {
      read = co_await ReadLengthBodyAsync(buffer);
    }
  } catch (const boost::system::system_error&) {
    failed = true;
  }
  if (failed) ThrowAborted();
  // A malformed body gets a 400 when possible, then the application sees cancellation.
  if (malformed) {
    co_await RefuseMalformedBodyAsync();
    throw OperationCanceledError("The request body is malformed.");
  }
  if (body_done_) connection_.WatchPeer();
  co_return read;
}

asio::awaitable<std::size_t> Http1ServerExchange::ReadLengthBodyAsync(std::span<char> out) {
  ReadBuffer& buffer = connection_.buffer_;
  // Limits the read to what the body still owes, so bytes of a pipelined next request are not
  // taken as body. For example, a 4096-byte buffer with 100 bytes remaining gives want = 100.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), body_remaining_));
  std::size_t read = 0;
  // Bytes already buffered by the head read are served first.
  if (!buffer.Empty()) {
    read = std::min(want, buffer.Size());
    std::memcpy(out.data(), buffer.Data().data(), read);
    buffer.Consume(read);
  } else {
    // Straight into the caller's buffer: no copy.
    read = co_await connection_.ReadAsync(out.first(want), true);
    if (read == 0) ThrowAborted();  // the client closed in the middle of the body
  }
  // Example: 100 remaining, 100 read: body_remaining_ becomes 0 and the body is done.
  body_remaining_ -= read;
  body_done_ = body_remaining_ == 0;
  co_return read;
}

asio::awaitable<std::size_t> Http1ServerExchange::ReadChunkedBodyAsync(std::span<char> out,
                                                                       bool& malformed) {
  ReadBuffer& buffer = connection_.buffer_;
  // Bounds how far the buffer may grow while waiting for one complete chunk header or trailer
  // section.
  const std::size_t limit =
      connection_.server_.limits.max_request_header_bytes + kChunkFramingSlack;
  for (;;) {
    // Each pass parses what is buffered. It returns once data was produced or the end was reached;
    // otherwise it reads more from the transport.
    const ChunkedBodyPart part = ParseChunkedBody(buffer, parser_, out);
    if (part.done) body_done_ = true;
    if (part.produced > 0 || part.done) co_return part.produced;
    if (part.malformed) {
      malformed = true;
      co_return 0;
    }
    const std::span<char> space = buffer.Prepare(limit);
    // An empty span from Prepare means the buffer already holds `limit` bytes without a complete
    // header.
    if (space.empty()) {  // a chunk header or trailer section longer than any sane one
      malformed = true;
      co_return 0;
    }
    const std::size_t read = co_await connection_.ReadAsync(space, true);
    if (read == 0) ThrowAborted();
    buffer.Commit(read);
  }
}

asio::awaitable<void> Http1ServerExchange::SendContinueAsync() {
  continue_sent_ = true;
  const std::array<std::span<const char>, 1> parts{std::span<const char>(kContinue)};
  // The constant head goes through the same immediate-then-await write path as responses.
  if (!WriteNow(parts)) co_await FinishWriteAsync();
}

asio::awaitable<void> Http1ServerExchange::RefuseMalformedBodyAsync() {
  // After broken framing the position of the next request in the stream is unknown, so the
  // connection closes.
  keep_alive_ = false;
  body_done_ = true;  // nothing more is read from this connection
  if (!started_) {
    response_.status = 400;
    response_.headers.Clear();
    co_await CompleteAsync();
  }
  // Signals the core with a Failed reason.
  connection_.core_->SignalAborted(AbortReason::Failed);
}

asio::awaitable<void> Http1ServerExchange::DrainBodyAsync() {
  // A known remainder over 1 MiB is not read at all: the connection just closes. A chunked body is
  // read and counted until it ends or passes the limit. For example, 2 MiB remaining closes at
  // once, while a chunked body reaching 1 MiB + 1 read bytes closes.
  if (body_kind_ == BodyKind::Length && body_remaining_ > kMaxDrainBytes) {
    keep_alive_ = false;
    co_return;
  }
  std::array<char, 4096> discard;
  std::uint64_t drained = 0;
  while (!body_done_) {
    const std::size_t read = co_await ReadBodyAsync(discard);
    drained += read;
    if (drained > kMaxDrainBytes) {
      keep_alive_ = false;
      co_return;
    }
  }
}

// ---- response ----

void Http1ServerExchange::PrepareHead(bool completing) {
  const int status = response_.status;
  // 1xx responses are rejected: only the server sends them, such as 100 Continue.
  if (status < 200) {
    throw InvalidOperationError("Informational responses (" + std::to_string(status) +
                                ") are sent by the server itself.");
  }
  std::optional<std::uint64_t> length;
  if (const auto declared = response_.headers.Get("Content-Length")) {
    length = ParseContentLength(*declared);
    // An unparsable Content-Length set by the application is refused before anything is sent.
    if (!length) throw InvalidOperationError("Invalid response Content-Length.");
  }
  ResponseHeadFields fields;
  body_allowed_ = !head_request_ && status != 204 && status != 304;
  // 204 sends no length; HEAD and 304 keep the application's length. Completing without a body and
  // without a length gives Content-Length: 0. An HTTP/1.1 streamed body is chunked; HTTP/1.0
  // without a length is delimited by closing.
  if (status == 204) {
    framing_ = Framing::None;
  } else if (head_request_ || status == 304) {
    framing_ = Framing::None;  // the headers describe the body a GET would have had
    fields.content_length = length;
  } else if (length || completing) {
    framing_ = Framing::Length;
    declared_length_ = length.value_or(0);
    fields.content_length = declared_length_;
  } else if (request_.version == HttpVersion::Http11) {
    framing_ = Framing::Chunked;
    fields.chunked = true;
  } else {
    framing_ = Framing::UntilClose;
    keep_alive_ = false;
  }
  // A client that waits for 100 Continue before sending its body will not send it now: the
  // connection cannot carry another request after this one.
  if (expect_continue_ && !continue_sent_) keep_alive_ = false;
  if (connection_.core_->ServerStopping()) keep_alive_ = false;
  if (!keep_alive_) {
    fields.connection = ConnectionField::Close;
  } else if (request_.version == HttpVersion::Http10) {
    fields.connection = ConnectionField::KeepAlive;
  }
  // The head lands in the per-thread scratch, so each caller adds it to its parts and writes
  // before awaiting.
  std::string& head = Http1Connection::HeadScratch();
  head.clear();
  AppendResponseHead(head, status, response_.headers, fields);
  // From here on the framing is fixed for the rest of the exchange.
  started_ = true;
}

bool Http1ServerExchange::WriteNow(ConstBufferSpan buffers) {
  // Fails early when the abort has already closed the transport.
  if (connection_.core_->IsAborted() && !connection_.transport_.IsOpen()) ThrowAborted();
  bool failed = false;
  bool done = false;
  try {
    done = connection_.WriteNow(buffers);
  } catch (const boost::system::system_error&) {
    failed = true;
  }
  if (failed) ThrowAborted();
  return done;
}

asio::awaitable<void> Http1ServerExchange::FinishWriteAsync() {
  bool failed = false;
  try {
    co_await connection_.FinishWriteAsync();
  } catch (const boost::system::system_error&) {
    failed = true;
  }
  if (failed) ThrowAborted();
}

asio::awaitable<void> Http1ServerExchange::StartResponseAsync() {
  // Does nothing once the head was sent, by this or any earlier call.
  if (started_) co_return;
  PrepareHead(false);
  const std::array<std::span<const char>, 1> parts{
      std::span<const char>(Http1Connection::HeadScratch())};
  if (!WriteNow(parts)) co_await FinishWriteAsync();
}

asio::awaitable<void> Http1ServerExchange::WriteBodyAsync(std::span<const char> data) {
  if (completed_) throw InvalidOperationError("The response has already completed.");
  // At most the head, the chunk-size line, the data and its CRLF.
  std::array<std::span<const char>, 4> parts;
  std::size_t count = 0;
  if (!started_) {
    PrepareHead(false);
    parts[count++] = Http1Connection::HeadScratch();
  }
  if (!data.empty()) {
    if (!body_allowed_) {
      if (!head_request_) {
        throw InvalidOperationError("A " + std::to_string(response_.status) +
                                    " response has no body.");
      }
      // HEAD: the body is dropped.
    } else {
      // Example: declared 10 and 8 written: 3 more bytes throw, 2 are accepted and complete the
      // response.
      if (framing_ == Framing::Length && body_written_ + data.size() > declared_length_) {
        throw InvalidOperationError("The response body is longer than its Content-Length.");
      }
      // A 300-byte write goes out as "12c\r\n", the data, then "\r\n".
      if (framing_ == Framing::Chunked) {
        std::string& prefix = Http1Connection::TailScratch();
        prefix.clear();
        AppendHex(prefix, data.size());
        prefix.append(kCrlf);
        parts[count++] = prefix;
        parts[count++] = data;
        parts[count++] = kCrlf;
      } else {
        parts[count++] = data;
      }
      body_written_ += data.size();
      // A body that reached its length completes the response: nothing is left to send.
      if (framing_ == Framing::Length && body_written_ == declared_length_) completed_ = true;
    }
  }
  if (!WriteNow(std::span<const std::span<const char>>(parts.data(), count))) {
    co_await FinishWriteAsync();
  }
}

asio::awaitable<void> Http1ServerExchange::CompleteAsync(const HttpHeaders* trailers) {
  if (completed_ || upgraded_) co_return;
  std::array<std::span<const char>, 2> parts;
  std::size_t count = 0;
  if (!started_) {
    // Completing before any body write lets PrepareHead declare length 0 when the application
    // declared none.
    PrepareHead(true);
    parts[count++] = Http1Connection::HeadScratch();
  }
  if (framing_ == Framing::Chunked) {
    std::string& tail = Http1Connection::TailScratch();
    tail.clear();
    // Holds the end of the chunked body, with the trailers when given.
    AppendTrailers(tail, trailers);
    parts[count++] = tail;
  }
  // Set before writing, so a failed write is not followed by a second completion from FinishAsync.
  completed_ = true;
  if (framing_ == Framing::UntilClose) keep_alive_ = false;
  // Example: declared 100 and 60 written: the warning reports 40 missing and the connection
  // closes.
  if (framing_ == Framing::Length && body_written_ < declared_length_) {
    // The client waits for bytes that will never come: only closing ends its wait.
    keep_alive_ = false;
    connection_.server_.logger.LogWarning(
        "The response to {Method} {Path} ended {Missing} bytes short of its Content-Length.",
        request_.method, request_.path, declared_length_ - body_written_);
  }
  // With the head already sent and no chunked ending there is nothing to write.
  if (count > 0 && !WriteNow(std::span<const std::span<const char>>(parts.data(), count))) {
    co_await FinishWriteAsync();
  }
}

// ---- upgrade ----

asio::awaitable<std::unique_ptr<ByteTransport>> Http1ServerExchange::UpgradeAsync() {
  // Checked before any write, so a refused call leaves the exchange unchanged.
  if (!request_.is_upgrade) throw InvalidOperationError("The request is not an upgrade request.");
  if (started_) throw InvalidOperationError("The response has already started.");
  if (!body_done_) throw InvalidOperationError("Read the request body before upgrading.");

  // A slot caps the server's upgraded connections. Without one the client gets 503, the connection
  // closes, and the caller receives nullptr.
  ConnectionSlot slot = connection_.upgrades_.TryAcquire();
  if (!slot) {
    response_.status = 503;
    response_.headers.Clear();
    keep_alive_ = false;
    co_await CompleteAsync();
    co_return nullptr;
  }

  // The upgraded stream takes over reading the transport.
  connection_.StopWatchingPeer();
  // Unless the application chose a protocol, the client's Upgrade list is echoed back.
  if (!response_.headers.Contains("Upgrade")) {
    response_.headers.Set("Upgrade", std::string(parser_.UpgradeProtocols()));
  }
  std::string& head = Http1Connection::HeadScratch();
  head.clear();
  ResponseHeadFields fields;
  fields.connection = ConnectionField::Upgrade;
  AppendResponseHead(head, 101, response_.headers, fields);
  response_.status = 101;
  // Setting all three makes later CompleteAsync, FinishAsync and NeedsFinishing calls do nothing.
  started_ = completed_ = upgraded_ = true;
  keep_alive_ = false;
  const std::array<std::span<const char>, 1> parts{std::span<const char>(head)};
  if (!WriteNow(parts)) co_await FinishWriteAsync();

  // HTTP time-outs no longer apply. Bytes the client sent after the head move into the stream, so
  // none are lost.
  connection_.core_->Deadlines().ClearAll();
  co_return std::make_unique<UpgradedServerStream>(connection_.core_, connection_.buffer_.TakeAll(),
                                                   std::move(slot));
}

// ---- end of the exchange ----

asio::awaitable<void> Http1ServerExchange::FinishAsync() {
  connection_.StopWatchingPeer();
  if (upgraded_ || !connection_.transport_.IsOpen()) co_return;
  bool failed = false;
  try {
    // Completing comes before draining: the client may wait for the response before it sends the
    // rest of its body.
    if (!completed_) co_await CompleteAsync();
    if (keep_alive_ && !body_done_) {
      if (expect_continue_ && !continue_sent_) {
        keep_alive_ = false;  // the client holds the body back; it will not follow
      } else {
        co_await DrainBodyAsync();
      }
    }
  } catch (const OperationCanceledError&) {
    failed = true;
  } catch (const std::exception& e) {
    connection_.server_.logger.LogError(e, "Completing the response to {Method} {Path} failed.",
                                        request_.method, request_.path);
    failed = true;
  }
  if (failed) {
    keep_alive_ = false;
    connection_.core_->Abort(AbortReason::Failed);
  }
}

}  // namespace tallwick::platform::http::http1
