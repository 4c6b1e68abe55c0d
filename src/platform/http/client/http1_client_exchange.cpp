/*
 * Runs one HTTP/1.1 request over an upstream connection, either one taken from the thread's
 * ConnectionPool or a new one. The head is written first. A spawned coroutine then sends the body,
 * framed in chunks when its length is unknown, while the caller reads the response head from a
 * per-thread read-ahead buffer. The sender and reader share sending_, body_error_, write_failed_
 * and connection_, so a failing body source surfaces as the reader's error. The expected order is
 * RunAsync, then ReadBodyPartAsync until it returns 0, or DetachUpgradedStream after a 101. Finish
 * hands a clean connection back to the pool and closes any other.
 */
#include "platform/http/client/http1_client_exchange.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <vector>

#include "platform/http/client/connection_pool.h"
#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Kind = HttpRequestErrorKind;

// Each FillAsync prepares this much room; the destructor caches buffers of up to twice this
// capacity.
constexpr std::size_t kReadSize = 16 * 1024;
// A longer response head makes the parser fail, which is reported as MalformedResponse.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The most the body source is asked for per read; without a known length, each read becomes one
// chunk.
constexpr std::size_t kChunkSize = 32 * 1024;
// Room before a chunk's data for its size line ("ffffffffffffffff\r\n") and after it for "\r\n".
constexpr std::size_t kChunkPrefix = 18;
// Room for the CRLF that ends a chunk's data, written in place after it.
constexpr std::size_t kChunkSuffix = 2;

// RunAsync retries on a pooled connection only for this kind.
HttpRequestError ResetError(const std::string& what) {
  return HttpRequestError(Kind::ConnectionReset, what);
}

// Transport errors other than cancellation become a connection reset.
template <typename T>
asio::awaitable<T> TransportStepAsync(asio::awaitable<T> step) {
  try {
    co_return co_await std::move(step);
  } catch (const boost::system::system_error& e) {
    // Cancellation stays an operation_aborted system_error so callers can tell it from a failed
    // connection.
    if (e.code() == asio::error::operation_aborted) throw;
    throw ResetError(std::string("The connection failed: ") + e.what());
  }
}

// The last chunk with the trailer fields: "0\r\n" name ": " value "\r\n" ... "\r\n".
std::string LastChunk(const HttpHeaders* trailers) {
  // For example, trailers {("x-sum", "1")} give "0\r\nx-sum: 1\r\n\r\n"; no trailers give
  // "0\r\n\r\n".
  std::string text = "0\r\n";
  if (trailers != nullptr) {
    for (const auto& [name, value] : *trailers) {
      text.append(name).append(": ").append(value).append("\r\n");
    }
  }
  text += "\r\n";
  return text;
}

// A field that could end the trailer section early or smuggle another line.
bool IsSendableTrailer(const std::pair<std::string, std::string>& field) {
  // One field failing this makes the sender fail the body with ArgumentError rather than send any
  // trailer.
  return IsToken(field.first) && IsSafeFieldValue(field.second);
}

// The raw stream of an upstream connection after 101, with the bytes read ahead of it.
class UpgradedUpstreamStream final : public ByteTransport {
 public:
  // `read_ahead` holds the bytes already read past the 101 head, so none are lost.
  UpgradedUpstreamStream(std::unique_ptr<UpstreamConnection> connection, std::string read_ahead)
      : connection_(std::move(connection)), read_ahead_(std::move(read_ahead)) {}
  ~UpgradedUpstreamStream() override { Close(); }

  asio::any_io_executor Executor() const override { return connection_->transport->Executor(); }

  asio::awaitable<std::size_t> ReadSomeAsync(std::span<char> buffer) override {
    // Buffered bytes are served first. With 10 bytes ahead and a 4-byte buffer, reads return 4, 4
    // and 2, and only then reach the transport.
    if (offset_ < read_ahead_.size()) {
      const std::size_t n = std::min(buffer.size(), read_ahead_.size() - offset_);
      std::copy_n(read_ahead_.data() + offset_, n, buffer.data());
      offset_ += n;
      // Swapping with an empty string frees the drained buffer's memory.
      if (offset_ == read_ahead_.size()) std::string().swap(read_ahead_);
      co_return n;
    }
    co_return co_await TransportStepAsync(connection_->transport->ReadSomeAsync(buffer));
  }
  asio::awaitable<void> WriteAsync(std::span<const char> data) override {
    co_await TransportStepAsync(connection_->transport->WriteAsync(data));
  }
  asio::awaitable<void> ShutdownSendAsync() override {
    co_await TransportStepAsync(connection_->transport->ShutdownSendAsync());
  }
  void Close() noexcept override { connection_->transport->Close(); }

 private:
  std::unique_ptr<UpstreamConnection> connection_;
  std::string read_ahead_;
  std::size_t offset_ = 0;
};

}  // namespace

// Read-ahead buffers of finished exchanges, kept per thread for the next ones: a response head
// and body are read without allocating a buffer per request. An exchange ends on the thread it
// ran on.
struct ReadBufferCache {
  // Caps how many buffers one thread keeps.
  static constexpr std::size_t kMaxKept = 64;
  std::vector<beast::flat_buffer> buffers;
};
thread_local ReadBufferCache read_buffer_cache;

Http1ClientExchange::Http1ClientExchange(UpstreamAddress address, Http1RequestFlags flags,
                                         std::unique_ptr<HttpBodySource> body)
    : address_(std::move(address)), flags_(flags), body_(std::move(body)) {
  // With no body, the request counts as fully sent, so Finish may reuse the connection.
  body_sent_ = body_ == nullptr;
  std::vector<beast::flat_buffer>& cached = read_buffer_cache.buffers;
  // Takes a cached buffer so its capacity is reused.
  if (!cached.empty()) {
    read_ahead_ = std::move(cached.back());
    cached.pop_back();
  }
}

Http1ClientExchange::~Http1ClientExchange() {
  std::vector<beast::flat_buffer>& cached = read_buffer_cache.buffers;
  // A full cache, or a buffer grown past 32 KiB (say, by a large head), is not kept; it is freed
  // with the exchange.
  if (cached.size() >= ReadBufferCache::kMaxKept || read_ahead_.capacity() > 2 * kReadSize) return;
  read_ahead_.clear();
  try {
    cached.push_back(std::move(read_ahead_));
  } catch (...) {
    // The buffer is freed instead.
  }
}

asio::awaitable<void> Http1ClientExchange::RunAsync(
    std::shared_ptr<const HttpClientHandler> handler,
    std::unique_ptr<UpstreamConnection> connection, std::string_view head) {
  // Without a given connection, an idle pooled one is tried first, and a new one is made if none
  // is usable or the retry below applies.
  if (!connection) {
    const auto executor = co_await asio::this_coro::executor;
    connection_ = ConnectionPool::For(executor).Take(address_, *handler);
    if (connection_) {
      alpn = connection_->alpn;
      bool retry = false;
      try {
        co_await SendHeadAndReadAsync(head);
      } catch (const HttpRequestError& e) {
        // The server closed the idle connection as the request went out: it sent no byte of an
        // answer, and no part of the body was taken, so the request can go out again.
        const bool nothing_answered = (!parser_ || !parser_->got_some()) && read_ahead_.size() == 0;
        // The retry is skipped if the source was read, a byte of answer came, or the sender still
        // runs; otherwise the request could be duplicated.
        if (e.Kind() != Kind::ConnectionReset || body_pulled_ || !nothing_answered || sending_) {
          throw;
        }
        retry = true;
      }
      if (!retry) co_return;
      // The dead connection and the parser state are dropped before a new connection is used.
      connection_.reset();
      parser_.reset();
    }
    connection = co_await ConnectAsync(address_, handler, false);
  }
  connection_ = std::move(connection);
  alpn = connection_->alpn;
  // A connection handed in, or one just made, gets no retry.
  co_await SendHeadAndReadAsync(head);
}

asio::awaitable<void> Http1ClientExchange::SendHeadAndReadAsync(std::string_view head) {
  co_await TransportStepAsync(connection_->transport->WriteAsync(head));
  // The sender starts only after the whole head is written, and the response head is read while it
  // runs, so an early answer is seen.
  if (body_) StartSender();
  co_await ReadHeadAsync();
}

void Http1ClientExchange::StartSender() {
  // Set before spawning, so Finish, Abort and StopRequestBodyAsync see a running sender.
  sending_ = true;
  const asio::any_io_executor executor = connection_->transport->Executor();
  if (!sender_done_) sender_done_.emplace(executor);
  if (cancellation.CanBeCanceled()) {
    // The token may fire on another thread: the stop runs on the connection's.
    std::weak_ptr<Http1ClientExchange> weak = weak_from_this();
    on_cancel_ = cancellation.Register([weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->StopSender();
      });
    });
  }
  // The sender's cancellation slot belongs to this exchange, and Asio still uses it after the
  // sender's coroutine has ended (a sender that never had to wait resumes once more through the
  // executor before its completion): the completion handler keeps the exchange alive until then.
  asio::co_spawn(
      executor, SendBodyAsync(shared_from_this()),
      asio::bind_cancellation_slot(stop_sender_.slot(),
                                   [keep = shared_from_this()](const std::exception_ptr&) {}));
}

asio::awaitable<void> Http1ClientExchange::SendBodyAsync(
    std::shared_ptr<Http1ClientExchange> self) {
  Http1ClientExchange& exchange = *self;
  ByteTransport& transport = *exchange.connection_->transport;
  HttpBodySource& body = *exchange.body_;
  const std::optional<std::uint64_t> length = body.Length();
  // Room before and after the data lets a chunk be framed in place and sent with one write.
  std::vector<char> buffer(kChunkPrefix + kChunkSize + kChunkSuffix);
  std::uint64_t sent = 0;
  bool complete = false;
  for (;;) {
    const std::span<char> data(buffer.data() + kChunkPrefix, kChunkSize);
    std::size_t n = 0;
    // Set before the first read: from here the source has given data, and the request can no
    // longer be resent.
    exchange.body_pulled_ = true;
    try {
      n = co_await body.ReadAsync(data);
      sent += n;
      // With a length of 10, reads of 6, 4 and 0 pass; reads of 6 and 6 make 12 and fail here.
      if (length && sent > *length) {
        throw InvalidOperationError("The request body is longer than its length.");
      }
      if (length && n == 0 && sent != *length) {
        throw InvalidOperationError("The request body is shorter than its length.");
      }
    } catch (...) {
      // A failure caused by StopSender is not recorded as the source's error.
      if (!exchange.sender_stopped_) exchange.body_error_ = std::current_exception();
      break;
    }
    std::span<const char> out;
    std::string last_chunk;
    if (length) {
      // With a known length, the bytes go out unframed; the final read of 0 makes an empty span,
      // so nothing is written.
      out = data.first(n);
    } else if (n == 0) {
      const HttpHeaders* trailers = body.Trailers();
      if (trailers != nullptr &&
          !std::all_of(trailers->begin(), trailers->end(), IsSendableTrailer)) {
        exchange.body_error_ = std::make_exception_ptr(
            ArgumentError("trailers", "A request trailer field cannot be sent."));
        break;
      }
      last_chunk = LastChunk(trailers);
      out = last_chunk;
    } else {
      std::array<char, kChunkPrefix> size_line{};
      // For n = 32768, this writes "8000", and the CRLF makes a 6-byte prefix copied just before
      // the data.
      const auto [end, error] = std::to_chars(size_line.data(), size_line.data() + 16, n, 16);
      std::size_t prefix = static_cast<std::size_t>(end - size_line.data());
      size_line[prefix++] = '\r';
      size_line[prefix++] = '\n';
      char* start = data.data() - prefix;
      std::copy_n(size_line.data(), prefix, start);
      data[n] = '\r';
      data[n + 1] = '\n';
      out = std::span<const char>(start, prefix + n + kChunkSuffix);
    }
    if (!out.empty()) {
      try {
        co_await transport.WriteAsync(out);
      } catch (...) {
        // Recorded so a later read failure says the body's sending failed first.
        exchange.write_failed_ = true;
        break;
      }
    }
    if (n == 0) {
      complete = true;
      break;
    }
  }
  exchange.sending_ = false;
  // True only once the last read of 0 was reached and everything before it was written.
  exchange.body_sent_ = complete;
  // A source that failed ends the exchange: the reader sees the connection close and reports
  // the source's error.
  if (exchange.body_error_ && exchange.connection_) exchange.connection_->transport->Close();
  exchange.body_.reset();
  // After an Abort during sending, the connection is released here, since Abort left it to the
  // sender.
  if (exchange.aborted_) exchange.connection_.reset();
  exchange.on_cancel_.Dispose();
  // Wakes StopRequestBodyAsync waiters.
  exchange.sender_done_->Set();
}

void Http1ClientExchange::StopSender() noexcept {
  // Idempotent, and a no-op when no sender runs.
  if (!sending_ || sender_stopped_) return;
  sender_stopped_ = true;
  // Closing makes a pending write fail; the terminal cancellation reaches the sender through its
  // slot.
  if (connection_) connection_->transport->Close();
  stop_sender_.emit(asio::cancellation_type::terminal);
}

void Http1ClientExchange::Abort() noexcept {
  aborted_ = true;
  StopSender();
  if (connection_) connection_->transport->Close();
  // A running sender still uses the connection and the source; it lets go of both when it ends.
  if (!sending_) {
    connection_.reset();
    body_.reset();
  }
}

asio::awaitable<void> Http1ClientExchange::StopRequestBodyAsync() {
  if (!sending_) {
    body_.reset();
    co_return;
  }
  StopSender();
  // Returns only once the sender has cleared sending_ on its way out.
  while (sending_)
    co_await sender_done_->WaitAsync();
}

void Http1ClientExchange::ThrowReadFailure(const std::string& what) {
  // The source's error comes first, then an earlier failed write; otherwise it is a plain reset.
  if (body_error_) std::rethrow_exception(body_error_);
  if (write_failed_) throw ResetError(what + " (sending the request body failed before)");
  throw ResetError(what);
}

void Http1ClientExchange::EmplaceParser() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // Effectively no body limit; with a HEAD request the parser expects no body.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (flags_.head_request) parser_->skip(true);
}

// Reads more bytes into the read-ahead buffer; false when the peer closed.
asio::awaitable<bool> Http1ClientExchange::FillAsync() {
  // A source failure ends reading before another read is tried.
  if (body_error_) std::rethrow_exception(body_error_);
  const auto space = read_ahead_.prepare(kReadSize);
  std::size_t n = 0;
  try {
    n = co_await connection_->transport->ReadSomeAsync(
        std::span<char>(static_cast<char*>(space.data()), space.size()));
  } catch (const boost::system::system_error& e) {
    // A cancellation is rethrown as such, unless the source failed and its close caused the abort.
    if (e.code() == asio::error::operation_aborted && !body_error_) throw;
    ThrowReadFailure(std::string("The connection failed: ") + e.what());
  }
  read_ahead_.commit(n);
  // The peer's close after a source failure reports the source's error.
  if (n == 0 && body_error_) std::rethrow_exception(body_error_);
  co_return n > 0;
}

void Http1ClientExchange::Finish() {
  body_done = true;
  trailers = std::move(parser_->Trailers());
  // For example, a response with "Connection: close", leftover bytes in the buffer, or a head that
  // came while the body was still going makes the connection not reusable.
  const bool reusable = version == 11 && parser_->keep_alive() && !parser_->need_eof() &&
                        !flags_.request_closes && read_ahead_.size() == 0 && body_sent_ &&
                        !sending_ && !answered_early_ && !write_failed_ && !body_error_;
  StopSender();
  // Bytes the transport still holds would belong to no request, so such a connection is closed.
  if (reusable && connection_ && !connection_->transport->HasUnreadInput()) {
    auto handler = connection_->handler;
    ConnectionPool::For(connection_->transport->Executor())
        .Return(address_, *handler, std::move(connection_));
  }
  if (connection_) connection_->transport->Close();
  // While the sender still writes through it, the closed connection is kept.
  if (!sending_) connection_.reset();
}

asio::awaitable<void> Http1ClientExchange::ReadHeadAsync() {
  EmplaceParser();
  for (;;) {
    ResponseParser& parser = *parser_;
    while (!parser.is_header_done()) {
      if (read_ahead_.size() > 0) {
        beast::error_code error;
        const std::size_t n = parser.put(read_ahead_.data(), error);
        read_ahead_.consume(n);
        // Progress continues parsing; need_more falls through to read more bytes.
        if (!error && n > 0) continue;
        if (error && error != beast::http::error::need_more) {
          throw HttpRequestError(Kind::MalformedResponse,
                                 "The response head is malformed: " + error.message());
        }
      }
      if (!co_await FillAsync()) {
        // A partial head is malformed. A close before any byte goes through ThrowReadFailure as
        // ConnectionReset, which is the case RunAsync may retry.
        if (parser.got_some() || read_ahead_.size() > 0) {
          throw HttpRequestError(Kind::MalformedResponse,
                                 "The connection closed in the middle of the response head.");
        }
        ThrowReadFailure("The server closed the connection without answering.");
      }
    }
    const int code = parser.Status();
    if (code == 101 && !flags_.upgrade) {
      throw HttpRequestError(Kind::MalformedResponse,
                             "The server switched protocols though no upgrade was asked for.");
    }
    // Interim answers are skipped with a fresh parser; 101 counts only when an upgrade was asked
    // for.
    if (code >= 100 && code < 200 && code != 101) {
      EmplaceParser();  // an interim answer (100 Continue, 103 Early Hints): the next one
      continue;
    }
    status = code;
    version = parser.Version();
    reason = std::move(parser.Reason());
    headers = std::move(parser.Fields());
    // A final head that arrives while the body is still going rules out reuse in Finish.
    answered_early_ = sending_;
    if (code == 101) {
      upgraded_ = true;
      // After 101, no body is read; the bytes past the head stay in read_ahead_ for
      // DetachUpgradedStream.
      body_done = true;
    } else if (parser.is_done()) {
      // A response done at its head, such as one to a HEAD request, finishes here and frees the
      // connection.
      Finish();
    }
    co_return;
  }
}

// Returns the decoded bytes written to `buffer`, 0 at the end (or for an empty buffer), or nullopt
// when more input is needed.
std::optional<std::size_t> Http1ClientExchange::TryReadBufferedBody(std::span<char> buffer) {
  if (body_done || buffer.empty()) return 0;
  if (!connection_ || aborted_) {
    throw InvalidOperationError("The response body can no longer be read.");
  }
  ResponseParser& parser = *parser_;
  for (;;) {
    if (parser.is_done()) {
      Finish();
      return 0;
    }
    if (read_ahead_.size() == 0) return std::nullopt;
    // Body bytes are decoded straight into the caller's buffer.
    parser.SetBodyOutput(buffer);
    beast::error_code error;
    const std::size_t n = parser.put(read_ahead_.data(), error);
    read_ahead_.consume(n);
    const std::size_t written = parser.Produced();
    // need_buffer means the caller's buffer is full, not an error.
    if (error == beast::http::error::need_buffer) error = {};
    if (error && error != beast::http::error::need_more) {
      throw HttpRequestError(Kind::MalformedResponse,
                             "The response body is malformed: " + error.message());
    }
    if (parser.is_done()) Finish();
    if (written > 0) return written;
    if (body_done) return 0;
    if (error || n == 0) return std::nullopt;  // a partial chunk line or frame: more is needed
  }
}

asio::awaitable<std::size_t> Http1ClientExchange::ReadBodyPartAsync(std::span<char> buffer) {
  for (;;) {
    if (const std::optional<std::size_t> n = TryReadBufferedBody(buffer)) co_return *n;
    if (!co_await FillAsync()) {
      beast::error_code error;
      // put_eof succeeds when the body runs to the close; otherwise the body was cut short.
      parser_->put_eof(error);
      if (error) ThrowReadFailure("The connection closed before the response body ended.");
      Finish();
      co_return 0;
    }
  }
}

std::unique_ptr<ByteTransport> Http1ClientExchange::DetachUpgradedStream() {
  // Needs a 101, a connection still held, and no Abort.
  if (!upgraded_ || !connection_ || aborted_) {
    throw InvalidOperationError("The response is not a switch to another protocol.");
  }
  // The sender writes through the same transport, so it must have ended first.
  if (sending_) {
    throw InvalidOperationError("The request body is still being sent on the connection.");
  }
  const auto data = read_ahead_.data();
  std::string ahead(static_cast<const char*>(data.data()), data.size());
  read_ahead_.consume(data.size());
  return std::make_unique<UpgradedUpstreamStream>(std::move(connection_), std::move(ahead));
}

}  // namespace tallwick::platform::http::client
