/*
 * Turns an HttpClientRequest into a sent request and a response whose body is read in parts.
 * SendAsync resolves the target and rejects text that would break the framing. It then runs
 * ExchangeAsync under the client's time-out and the cancellation token. ExchangeAsync uses HTTP/2
 * through the per-context pool when the version mode and scheme allow it, and otherwise runs an
 * HTTP/1.1 exchange. Whichever exchange runs becomes the response's shared State. The response
 * reads body parts through that State and aborts it when dropped or on failure.
 */
#include "platform/http/client/http_client.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "platform/core/text.h"
#include "platform/http/client/call_limits.h"
#include "platform/http/client/connection_pool.h"
#include "platform/http/client/http1_client_exchange.h"
#include "platform/http/client/http2_connection_pool.h"
#include "platform/http/client/request_telemetry.h"
#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http::client {
namespace {

// A request target or authority that stays one token of the request line: no controls or
// spaces.
bool IsLineToken(std::string_view text) {
  // Bytes up to 0x20 cover the control characters and space, and 0x7f is DEL. Empty text is
  // refused because the request line needs a token in that place.
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// Refuses what would change the request's framing on the wire (header injection).
void CheckRequestText(const HttpClientRequest& request, const UpstreamTarget& target) {
  if (!IsToken(request.method)) throw ArgumentError("method", "The request method is not a token.");
  if (!IsLineToken(target.path_and_query) || !IsLineToken(target.authority) ||
      target.host.empty()) {
    throw ArgumentError("target", "The request target cannot be sent.");
  }
  // The asterisk form is only valid for OPTIONS, so any other method with target "*" is refused
  // before anything is sent.
  if (target.path_and_query == "*" && request.method != "OPTIONS") {
    throw ArgumentError("target", "Only OPTIONS can have the asterisk as its target.");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsSafeFieldValue(value)) {
      // The first header that fails is named in the error; nothing is sent.
      throw ArgumentError("headers", "The request header '" + name + "' cannot be sent.");
    }
  }
}

Http1RequestFlags FlagsOf(const HttpClientRequest& request) {
  Http1RequestFlags flags;
  flags.head_request = request.method == "HEAD";
  bool connection_upgrade = false;
  bool upgrade_field = false;
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoreCase(name, "connection")) {
      // Every Connection field is scanned, and one value may carry both close and upgrade, so the
      // flags accumulate across fields.
      if (ListContainsToken(value, "close")) flags.request_closes = true;
      if (ListContainsToken(value, "upgrade")) connection_upgrade = true;
    } else if (EqualsIgnoreCase(name, "upgrade")) {
      // The last Upgrade field decides, and an empty value clears an earlier one.
      upgrade_field = !value.empty();
    }
  }
  // An upgrade needs both the Connection token and a non-empty Upgrade field.
  flags.upgrade = connection_upgrade && upgrade_field;
  return flags;
}

std::string RequestHead(const HttpClientRequest& request, const UpstreamTarget& target) {
  // The 64 spare bytes cover " HTTP/1.1\r\n", a Host line's fixed text and the framing line. Each
  // header adds 4 for ": " and "\r\n".
  std::size_t size = request.method.size() + target.path_and_query.size() + 64;
  for (const auto& [name, value] : request.headers)
    size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size + target.authority.size());
  head.append(request.method).append(" ").append(target.path_and_query).append(" HTTP/1.1\r\n");
  // A Host field from the caller is sent in the loop below in place of this one.
  if (!request.headers.Contains("host")) {
    head.append("Host: ").append(target.authority).append("\r\n");
  }
  for (const auto& [name, value] : request.headers) {
    // The caller's framing fields are dropped, so the framing always comes from the body below and
    // matches the bytes that follow.
    if (EqualsIgnoreCase(name, "content-length") || EqualsIgnoreCase(name, "transfer-encoding"))
      continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (request.body) {
    // A 5-byte StringBodySource gives "Content-Length: 5", and a source without a length is sent
    // chunked. With no body, neither field is written.
    const std::optional<std::uint64_t> length = request.body->Length();
    if (length) {
      // 24 chars hold the up to 20 decimal digits of a uint64, so to_chars has room for any
      // length.
      std::array<char, 24> digits{};
      const auto [end, error] =
          std::to_chars(digits.data(), digits.data() + digits.size(), *length);
      head.append("Content-Length: ").append(digits.data(), end).append("\r\n");
    } else {
      head.append("Transfer-Encoding: chunked\r\n");
    }
  }
  head.append("\r\n");
  return head;
}

net::Uri TargetUri(const std::optional<net::Uri>& base, const std::string& text) {
  // An absolute URI is taken as is. Only text that is not absolute is resolved against the base
  // address.
  std::optional<net::Uri> uri = net::Uri::TryCreateAbsolute(text);
  if (!uri && base) uri = base->Resolve(text);
  if (!uri) throw ArgumentError("uri", "The request URI is not absolute and there is no base.");
  return *uri;
}

// Fields HTTP/2 does not carry (RFC 9113, 8.2.2); Host becomes :authority.
bool IsLeftOutOfHttp2(std::string_view lower_name, std::string_view value) {
  // TE survives only as "trailers" (case ignored); any other TE value is left out.
  if (lower_name == "te") return !EqualsIgnoreCase(value, "trailers");
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "host" || lower_name == "content-length";
}

// Opens the request's stream. The lower-cased names live in per-thread scratch only until
// nghttp2 has copied them, within this call.
std::shared_ptr<Http2ClientStream> OpenHttp2Stream(Http2ClientConnection& connection,
                                                   HttpClientRequest& request,
                                                   const UpstreamTarget& target) {
  // These are reused by every call on the thread rather than allocated per request. They hold
  // views only until OpenStream returns.
  static thread_local std::string names;
  static thread_local Http2RequestHead head;
  std::size_t size = 0;
  for (const auto& field : request.headers)
    size += field.first.size();
  names.clear();
  // Because the total name length is reserved, push_back never reallocates. For example, "Accept"
  // and "X-Id" reserve 10, and the views cover [0,6) and [6,10).
  names.reserve(size);  // no reallocation below: the views stay valid
  head.fields.clear();
  head.method = request.method;
  head.scheme = target.https ? "https" : "http";
  head.authority = target.authority;
  head.path = target.path_and_query;
  for (const auto& [name, value] : request.headers) {
    const std::size_t start = names.size();
    for (const char c : name)
      names.push_back(AsciiLower(c));
    const std::string_view lower(names.data() + start, name.size());
    // A Host field replaces the target's authority and is then left out as a field.
    if (lower == "host") head.authority = value;
    if (IsLeftOutOfHttp2(lower, value)) continue;
    head.fields.emplace_back(lower, value);
  }
  // digits is declared outside the if so that the content-length view into it lives until
  // OpenStream.
  std::array<char, 24> digits{};
  if (request.body) {
    if (const std::optional<std::uint64_t> length = request.body->Length()) {
      const auto [end, error] =
          std::to_chars(digits.data(), digits.data() + digits.size(), *length);
      head.fields.emplace_back(
          "content-length",
          std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
  }
  // The body moves into the stream. On a refusal, TakeBackBody moves it back for the retry.
  return connection.OpenStream(head, std::move(request.body));
}

std::optional<std::chrono::milliseconds> ActivityTimeout(
    const HttpClientRequest& request, std::optional<std::chrono::milliseconds> client_default) {
  // Unset means the client default, NoActivityTimeout means none, and a duration means that
  // duration.
  if (!request.activity_timeout) return client_default;
  return std::visit(
      [](const auto& choice) -> std::optional<std::chrono::milliseconds> {
        if constexpr (std::is_same_v<std::decay_t<decltype(choice)>, NoActivityTimeout>) {
          return std::nullopt;
        } else {
          return choice;
        }
      },
      *request.activity_timeout);
}

}  // namespace

boost::asio::awaitable<std::size_t> StringBodySource::ReadAsync(std::span<char> buffer) {
  // offset_ never passes the size, so the subtraction cannot wrap. A 10-byte text read with a
  // 4-byte buffer gives 4, 4, 2, then 0.
  const std::size_t n = std::min(buffer.size(), text_.size() - offset_);
  std::copy_n(text_.data() + offset_, n, buffer.data());
  offset_ += n;
  co_return n;
}

UpstreamTarget UpstreamTarget::FromUri(const net::Uri& uri) {
  const std::string scheme = uri.Scheme();
  if (scheme != "http" && scheme != "https") {
    throw ArgumentError("uri", "Only http and https URIs can be requested.");
  }
  UpstreamTarget target;
  target.https = scheme == "https";
  target.host = uri.Host();
  target.port = uri.Port();
  // A host containing ':' is an IPv6 literal and gets brackets. For example, "::1" with https on
  // port 8443 gives "[::1]:8443", and on port 443 it gives "[::1]".
  target.authority =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  if (target.port != (target.https ? 443 : 80)) {
    target.authority.append(":").append(std::to_string(target.port));
  }
  target.path_and_query = uri.PathAndQuery();
  return target;
}

HttpClientResponse::HttpClientResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpClientResponse::HttpClientResponse(HttpClientResponse&&) noexcept = default;
HttpClientResponse& HttpClientResponse::operator=(HttpClientResponse&& other) noexcept {
  if (this != &other) {
    // The response being replaced is dropped, so its exchange is aborted just as the destructor
    // would abort it.
    if (state_) state_->Abort();
    state_ = std::move(other.state_);
  }
  return *this;
}
// A response dropped before its end takes its connection (HTTP/2: its stream) with it, and
// stops a request body still being sent.
HttpClientResponse::~HttpClientResponse() {
  // A moved-from response holds no state and aborts nothing.
  if (state_) state_->Abort();
}

int HttpClientResponse::StatusCode() const noexcept {
  return state_->status;
}
const std::string& HttpClientResponse::Reason() const noexcept {
  return state_->reason;
}
int HttpClientResponse::Version() const noexcept {
  return state_->version;
}
const HttpHeaders& HttpClientResponse::Headers() const noexcept {
  return state_->headers;
}
const HttpHeaders& HttpClientResponse::Trailers() const noexcept {
  return state_->trailers;
}
const std::string& HttpClientResponse::NegotiatedProtocol() const noexcept {
  return state_->alpn;
}

HttpHeaders HttpClientResponse::TakeHeaders() noexcept {
  return std::move(state_->headers);
}

std::optional<std::string> HttpClientResponse::Header(std::string_view name) const {
  const std::optional<std::string_view> value = state_->headers.Get(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

boost::asio::awaitable<std::size_t> HttpClientResponse::ReadBodyAsync(std::span<char> buffer) {
  State& state = *state_;
  std::exception_ptr failure;
  // Once the body has ended, every later read returns 0, and the stop is awaited again so the
  // source is always released by then.
  if (state.body_done) {
    co_await state.StopRequestBodyAsync();
    co_return 0;
  }
  try {
    state.cancellation.ThrowIfCancellationRequested();
    // What is already here needs no time limit: the limits cost a timer and a linked source.
    std::optional<std::size_t> n = state.TryReadBufferedBody(buffer);
    if (!n) {
      n = co_await WithCallLimitsAsync(state.ReadBodyPartAsync(buffer), state.activity_timeout,
                                       state.cancellation);
    }
    // A positive count returns at once; 0 falls through to the end handling.
    if (*n > 0) co_return *n;
  } catch (...) {
    failure = std::current_exception();
    state.Abort();  // a failed or abandoned exchange never goes back to the pool
  }
  // The response ended or failed: a request body still being sent is stopped, and the source is
  // let go of before the caller hears of it.
  co_await state.StopRequestBodyAsync();
  if (failure) std::rethrow_exception(failure);
  co_return 0;
}

boost::asio::awaitable<void> HttpClientResponse::StopRequestBodyAsync() {
  co_await state_->StopRequestBodyAsync();
}

std::unique_ptr<ByteTransport> HttpClientResponse::DetachUpgradedStream() {
  return state_->DetachUpgradedStream();
}

boost::asio::awaitable<std::string> HttpClientResponse::ReadBodyToEndAsync() {
  std::string body;
  // A 16 KiB buffer is reused for each part.
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    const std::size_t n = co_await ReadBodyAsync(buffer);
    if (n == 0) co_return body;
    body.append(buffer.data(), n);
  }
}

HttpClient::HttpClient(std::shared_ptr<const HttpClientHandler> handler)
    : handler_(std::move(handler)) {
  if (!handler_) throw ArgumentError("handler");
}

namespace {

// Connects (or takes a pooled connection), sends the request head and waits for the response
// head; `state` is the exchange as soon as there is one, so a failure can end it.
boost::asio::awaitable<void> ExchangeAsync(std::shared_ptr<const HttpClientHandler> handler,
                                           HttpClientRequest& request, const UpstreamTarget& target,
                                           std::shared_ptr<HttpClientResponse::State>& state,
                                           const async::CancellationToken& cancellation,
                                           std::optional<std::chrono::milliseconds> activity) {
  const UpstreamAddress address{target.https, target.host, target.port};
  const Http1RequestFlags flags = FlagsOf(request);
  // An upgrade (WebSocket) needs HTTP/1.1 unless HTTP/2 is demanded.
  const bool may_use_http2 =
      request.version == HttpVersionMode::Http2Exact ||
      (request.version == HttpVersionMode::Http2OrLower && target.https && !flags.upgrade);
  std::unique_ptr<UpstreamConnection> connection;
  // Up to three resends after refusals are allowed; the fourth refusal is rethrown.
  constexpr int kMaxRefusals = 3;
  int refusals = 0;
  // The loop ends with co_return once a head arrived, with break to HTTP/1.1, or by throwing.
  while (may_use_http2) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Http2ConnectionPool& pool = Http2ConnectionPool::For(executor);
    std::shared_ptr<Http2ClientConnection> http2 = pool.Find(address, *handler);
    if (!http2) {
      // A server that chose HTTP/1.1 before left idle connections in the HTTP/1.1 pool.
      if (request.version == HttpVersionMode::Http2OrLower &&
          ConnectionPool::For(executor).HasIdle(address, *handler)) {
        // Idle HTTP/1.1 connections are reused instead of opening a new connection; connection
        // stays null here.
        break;
      }
      if (pool.IsConnecting(address, *handler)) {
        // After the other connect ends, Find runs again, and this coroutine connects itself if
        // that connect added nothing.
        co_await pool.WaitForConnectAsync(address, *handler);
        continue;
      }
      std::unique_ptr<UpstreamConnection> made;
      {
        // The guard ends before Add. The cancel resumes waiters through the executor, and this
        // coroutine reaches Add without suspending, so the waiters' Find sees the new connection.
        const Http2ConnectionPool::ConnectGuard connecting(pool, executor, address, *handler);
        made = co_await ConnectAsync(address, handler, true);
      }
      // Without TLS there is no ALPN check, so the connection is used as HTTP/2 with prior
      // knowledge. With TLS and another ALPN, Http2OrLower keeps that connection for HTTP/1.1.
      if (target.https && made->alpn != "h2") {
        if (request.version == HttpVersionMode::Http2Exact) {
          throw HttpRequestError(HttpRequestErrorKind::ProtocolNotSupported,
                                 "The server " + target.authority + " did not agree to HTTP/2.");
        }
        connection = std::move(made);
        break;
      }
      http2 = pool.Add(address, *handler, std::move(made));
    }
    std::shared_ptr<Http2ClientStream> stream = OpenHttp2Stream(*http2, request, target);
    stream->cancellation = cancellation;
    stream->activity_timeout = activity;
    stream->WatchCancellation();
    // The stream becomes the state before the wait, so a failure while waiting lets SendAsync
    // abort it.
    state = stream;
    bool again = false;
    try {
      co_await stream->WaitHeadAsync();
    } catch (const HttpRequestError& e) {
      // The server did not process the stream (refused, or above the last stream a GOAWAY
      // took): it goes out again on another stream, unless part of its body was sent.
      if (!e.NotProcessed() || ++refusals > kMaxRefusals || !stream->TakeBackBody(request.body)) {
        throw;
      }
      again = true;
    }
    if (!again) co_return;
    // The refused stream is let go of, so a later failure does not abort it, and the loop looks
    // for a connection again.
    state.reset();
  }
  const std::string head = RequestHead(request, target);
  auto exchange = std::make_shared<Http1ClientExchange>(address, flags, std::move(request.body));
  exchange->cancellation = cancellation;
  exchange->activity_timeout = activity;
  state = exchange;
  // connection is either null or the TLS connection that did not negotiate "h2".
  co_await exchange->RunAsync(std::move(handler), std::move(connection), head);
}

}  // namespace

boost::asio::awaitable<HttpClientResponse> HttpClient::SendAsync(
    HttpClientRequest request, async::CancellationToken cancellation) {
  // A parsed target wins over uri and the base address.
  const UpstreamTarget target =
      request.target ? std::move(*request.target)
                     : UpstreamTarget::FromUri(TargetUri(base_address_, request.uri));
  // Checked before telemetry starts and before any connect.
  CheckRequestText(request, target);
  std::optional<telemetry::instrumentation::ClientRequestTelemetry> telemetry;
  if (RequestTelemetryEnabled() && request.instrumented) [[unlikely]] {
    telemetry.emplace();
    BeginRequestTelemetry(*telemetry, request, target);
  }
  std::shared_ptr<HttpClientResponse::State> state;
  std::exception_ptr failure;
  try {
    auto exchange = ExchangeAsync(handler_, request, target, state, cancellation,
                                  ActivityTimeout(request, activity_timeout_));
    co_await WithCallLimitsAsync(std::move(exchange), timeout_, cancellation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // state stays null when the failure came before any exchange existed.
    if (state) {
      state->Abort();
      // The exchange is aborted first, then the body source's release is awaited, as SendAsync
      // promises its callers.
      co_await state->StopRequestBodyAsync();
    }
    if (telemetry) telemetry->Fail(ErrorTypeOf(failure));
    std::rethrow_exception(failure);
  }
  HttpClientResponse response(std::move(state));
  if (telemetry) telemetry->End(response.StatusCode(), response.Version());
  co_return std::move(response);
}

}  // namespace tallwick::platform::http::client
