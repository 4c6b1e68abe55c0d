#include "platform/http/client/http_client.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "platform/core/text.h"
#include "platform/http/client/call_limits.h"
#include "platform/http/client/connection_pool.h"
#include "platform/http/client/http1_client_exchange.h"
#include "platform/http/client/response_state.h"

namespace tallwick::platform::http::client {
namespace {

bool NameEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return NameEquals(field.first, name); });
}

bool AsksToClose(const HeaderList& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& field) {
    return NameEquals(field.first, "connection") && NameEquals(field.second, "close");
  });
}

std::string HostHeader(const net::Uri& uri) {
  const std::string host = uri.Host();
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool default_port = uri.Port() == (uri.IsHttps() ? 443 : 80);
  if (!default_port) text += ":" + std::to_string(uri.Port());
  return text;
}

// RFC 9110 token characters (method and field names).
bool IsToken(std::string_view text) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// A field value must not end the line it stands on: no CR, LF or NUL.
bool IsFieldValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Refuses what would change the request's framing on the wire (header injection).
void CheckRequestText(const HttpRequest& request) {
  if (!IsToken(request.method)) throw ArgumentError("method", "The request method is not a token.");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsFieldValue(value)) {
      throw ArgumentError("headers", "The request header '" + name + "' cannot be sent.");
    }
  }
}

std::string RequestHead(const HttpRequest& request, const net::Uri& uri) {
  CheckRequestText(request);
  std::string head = request.method + " " + uri.PathAndQuery() + " HTTP/1.1\r\n";
  if (!HasHeader(request.headers, "host")) head += "Host: " + HostHeader(uri) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (NameEquals(name, "content-length") || NameEquals(name, "transfer-encoding")) continue;
    head += name + ": " + value + "\r\n";
  }
  if (request.body) {
    const std::optional<std::uint64_t> length = request.body->Length();
    head += length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                   : std::string("Transfer-Encoding: chunked\r\n");
  }
  head += "\r\n";
  return head;
}

net::Uri TargetUri(const std::optional<net::Uri>& base, const std::string& text) {
  std::optional<net::Uri> uri = net::Uri::TryCreateAbsolute(text);
  if (!uri && base) uri = base->Resolve(text);
  if (!uri) throw ArgumentError("uri", "The request URI is not absolute and there is no base.");
  const std::string scheme = uri->Scheme();
  if (scheme != "http" && scheme != "https") {
    throw ArgumentError("uri", "Only http and https URIs can be requested.");
  }
  return *uri;
}

// Whether a failed exchange on a reused connection may run again on a new one: the server closed
// the idle connection as the request went out (it sent no byte of an answer), and the request
// has no body that might have been consumed.
bool MayRetryOnNewConnection(const HttpRequestError& error, const HttpResponse::State& state,
                             const HttpBodySource* body) {
  return error.Kind() == HttpRequestErrorKind::ConnectionReset && body == nullptr &&
         (!state.parser || !state.parser->got_some()) && state.read_ahead.size() == 0;
}

// Connects (or takes a pooled connection), sends the request and reads the response head.
boost::asio::awaitable<void> ExchangeAsync(HttpResponse::State& state,
                                           std::shared_ptr<const HttpClientHandler> handler,
                                           std::string head, HttpBodySource* body) {
  const auto executor = co_await boost::asio::this_coro::executor;
  state.connection = ConnectionPool::For(executor).Take(state.address, *handler);
  if (state.connection) {
    bool retry = false;
    state.alpn = state.connection->alpn;
    try {
      co_await WriteRequestAsync(*state.connection->transport, head, body);
      co_await ReadResponseHeadAsync(state);
      co_return;
    } catch (const HttpRequestError& e) {
      if (!MayRetryOnNewConnection(e, state, body)) throw;
      retry = true;
    }
    if (retry) {
      state.connection.reset();
      state.parser.reset();
    }
  }
  state.connection = co_await ConnectAsync(state.address, handler);
  state.alpn = state.connection->alpn;
  co_await WriteRequestAsync(*state.connection->transport, head, body);
  co_await ReadResponseHeadAsync(state);
}

}  // namespace

boost::asio::awaitable<std::size_t> StringBodySource::ReadAsync(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), text_.size() - offset_);
  std::copy_n(text_.data() + offset_, n, buffer.data());
  offset_ += n;
  co_return n;
}

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::StatusCode() const noexcept {
  return state_->status;
}
const std::string& HttpResponse::Reason() const noexcept {
  return state_->reason;
}
int HttpResponse::Version() const noexcept {
  return state_->version;
}
const HeaderList& HttpResponse::Headers() const noexcept {
  return state_->headers;
}
const HeaderList& HttpResponse::Trailers() const noexcept {
  return state_->trailers;
}
const std::string& HttpResponse::NegotiatedProtocol() const noexcept {
  return state_->alpn;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [field, value] : state_->headers) {
    if (NameEquals(field, name)) return value;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::size_t> HttpResponse::ReadBodyAsync(std::span<char> buffer) {
  State& state = *state_;
  if (state.body_done) co_return 0;
  if (!state.connection) throw InvalidOperationError("The response body can no longer be read.");
  try {
    co_return co_await WithCallLimitsAsync(ReadResponseBodyAsync(state, buffer),
                                           state.activity_timeout, state.cancellation);
  } catch (...) {
    state.connection.reset();  // a failed or abandoned exchange never goes back to the pool
    throw;
  }
}

boost::asio::awaitable<std::string> HttpResponse::ReadBodyToEndAsync() {
  std::string body;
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

boost::asio::awaitable<HttpResponse> HttpClient::SendAsync(HttpRequest request,
                                                           async::CancellationToken cancellation) {
  const net::Uri uri = TargetUri(base_address_, request.uri);
  auto state = std::make_unique<HttpResponse::State>();
  state->address = UpstreamAddress{uri.IsHttps(), uri.Host(), uri.Port()};
  state->cancellation = cancellation;
  state->head_request = request.method == "HEAD";
  state->request_closes = AsksToClose(request.headers);
  state->activity_timeout = activity_timeout_;
  if (request.activity_timeout) {
    state->activity_timeout = std::visit(
        [](const auto& choice) -> std::optional<std::chrono::milliseconds> {
          if constexpr (std::is_same_v<std::decay_t<decltype(choice)>, NoActivityTimeout>) {
            return std::nullopt;
          } else {
            return choice;
          }
        },
        *request.activity_timeout);
  }
  auto exchange = ExchangeAsync(*state, handler_, RequestHead(request, uri), request.body.get());
  co_await WithCallLimitsAsync(std::move(exchange), timeout_, cancellation);
  co_return HttpResponse(std::move(state));
}

}  // namespace tallwick::platform::http::client
