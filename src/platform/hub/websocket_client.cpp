/*
 * Opens a WebSocket over the HTTP client: a GET with upgrade headers and a random key, whose 101
 * answer must echo the matching accept value, after which the client owns the upgraded byte
 * stream. Reads go through decoder_, which turns bytes into queued events; ReceiveAsync hands out
 * text and binary messages and answers pings and close frames itself. Writes append masked frames
 * to outbox_, which one flush at a time sends. Abort closes the transport, after which sends,
 * closes and flushes do nothing.
 */
#include "platform/hub/websocket_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <utility>

#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace tallwick::platform::hub {

namespace {

// The fixed value the WebSocket protocol appends to the key before hashing to get the accept
// value.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

void RandomBytes(std::span<unsigned char> out) {
  // RAND_bytes returns 1 only on success; anything else is an error.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw CryptoError("The random generator failed.");
  }
}

std::string Base64(std::span<const unsigned char> bytes) {
  // Four characters per three bytes, rounded up, plus one for the terminating NUL that
  // EVP_EncodeBlock writes and the resize drops: 16 bytes give 24 characters, a 20-byte SHA-1
  // gives 28.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Whether a comma-separated field value holds `token` (compared without case).
bool HasToken(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the items are "keep-alive" and "Upgrade" after trimming spaces and
  // tabs, and the second matches "upgrade".
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string NewWebSocketKey() {
  std::array<unsigned char, 16> nonce{};
  // A nonce of 16 random bytes, sent as 24 base64 characters.
  RandomBytes(nonce);
  return Base64(nonce);
}

std::string WebSocketAcceptFor(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-1 of the key and the fixed value, base64-encoded; the server must answer with exactly this
  // text.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
    throw CryptoError("SHA-1 failed.");
  }
  return Base64(std::span<const unsigned char>(digest.data(), length));
}

boost::asio::awaitable<std::unique_ptr<WebSocketClient>> WebSocketClient::ConnectAsync(
    http::client::HttpClient& client, const std::string& url, http::HttpHeaders headers,
    async::CancellationToken cancellation) {
  const std::string key = NewWebSocketKey();
  http::client::HttpClientRequest request;
  request.method = "GET";
  request.uri = url;
  request.headers = std::move(headers);
  // The caller's headers, such as Authorization, are kept, and the upgrade headers override any of
  // the same name.
  request.headers.Set("Connection", "Upgrade");
  request.headers.Set("Upgrade", "websocket");
  request.headers.Set("Sec-WebSocket-Version", "13");
  request.headers.Set("Sec-WebSocket-Key", key);
  auto send = client.SendAsync(std::move(request), cancellation);
  http::client::HttpClientResponse response = co_await std::move(send);
  // Any other status, including a redirect, fails the handshake.
  if (response.StatusCode() != 101) {
    throw WebSocketHandshakeError("The server returned status code '" +
                                  std::to_string(response.StatusCode()) +
                                  "' when status code '101' was expected.");
  }
  const std::optional<std::string> upgrade = response.Header("Upgrade");
  const std::optional<std::string> connection = response.Header("Connection");
  // Upgrade must equal "websocket" as a whole, while Connection may list several tokens.
  if (!upgrade || !EqualsIgnoreCase(*upgrade, "websocket") || !connection ||
      !HasToken(*connection, "upgrade")) {
    throw WebSocketHandshakeError(
        "The server's 101 answer does not switch to the WebSocket protocol.");
  }
  const std::optional<std::string> accept = response.Header("Sec-WebSocket-Accept");
  if (!accept || *accept != WebSocketAcceptFor(key)) {
    throw WebSocketHandshakeError("The 'Sec-WebSocket-Accept' header value is invalid.");
  }
  // The request offers no extension or subprotocol, so an answer naming either is refused.
  if (response.Header("Sec-WebSocket-Extensions") || response.Header("Sec-WebSocket-Protocol")) {
    throw WebSocketHandshakeError(
        "The server chose an extension or subprotocol that the client did not offer.");
  }
  co_return std::make_unique<WebSocketClient>(response.DetachUpgradedStream());
}

WebSocketClient::WebSocketClient(std::unique_ptr<http::ByteTransport> transport)
    : transport_(std::move(transport)), last_received_(std::chrono::steady_clock::now()) {}

WebSocketClient::~WebSocketClient() {
  Abort();
}

void WebSocketClient::Abort() noexcept {
  // Repeated calls, including the destructor's, close the transport only once.
  if (aborted_) return;
  aborted_ = true;
  transport_->Close();
}

boost::asio::awaitable<std::optional<WebSocketEvent>> WebSocketClient::ReceiveAsync() {
  for (;;) {
    // Events decoded by an earlier read are handed out before reading again; only text and binary
    // messages reach the caller.
    while (next_event_ < events_.size()) {
      WebSocketEvent event = std::move(events_[next_event_++]);
      switch (event.opcode) {
        case WebSocketOpcode::Text:
        case WebSocketOpcode::Binary:
          co_return std::move(event);
        case WebSocketOpcode::Ping:
          // A ping is answered with a pong carrying the same payload.
          co_await SendFrameAsync(WebSocketOpcode::Pong, event.payload);
          break;
        case WebSocketOpcode::Close:
          close_status_ = event.close_code;
          close_reason_ = std::move(event.close_reason);
          // The server's close is echoed with its own code, or the normal code when it gave none;
          // this does nothing when the client's close already went out.
          co_await CloseAsync(close_status_.value_or(websocket_close::kNormal), {});
          co_return std::nullopt;
        default:
          break;
      }
    }
    events_.clear();
    next_event_ = 0;
    // After a close frame has been decoded or after Abort, the stream is at its end.
    if (decoder_.Closed() || aborted_) co_return std::nullopt;
    if (read_buffer_.empty()) read_buffer_.resize(kReadBufferSize);
    const std::size_t n = co_await transport_->ReadSomeAsync(read_buffer_);
    // Zero bytes means the stream ended without a close frame, so no close status is recorded.
    if (n == 0) co_return std::nullopt;
    // Any bytes count as received, even part of a frame.
    last_received_ = std::chrono::steady_clock::now();
    std::exception_ptr fault;
    std::uint16_t fault_code = 0;
    // The error is kept and rethrown after the catch because a coroutine cannot co_await inside a
    // handler; before that, events decoded so far are dropped and a close frame with the error's
    // code is sent.
    try {
      decoder_.Feed(std::span<const char>(read_buffer_.data(), n), events_);
    } catch (const WebSocketProtocolError& e) {
      fault = std::current_exception();
      fault_code = e.CloseCode();
    }
    if (fault) {
      events_.clear();
      co_await CloseAsync(fault_code, {});
      std::rethrow_exception(fault);
    }
  }
}

boost::asio::awaitable<void> WebSocketClient::SendTextAsync(std::string_view text) {
  co_await SendFrameAsync(WebSocketOpcode::Text, text);
}

boost::asio::awaitable<void> WebSocketClient::CloseAsync(std::uint16_t code,
                                                         std::string_view reason) {
  // Only one close frame goes out; after it SendFrameAsync sends nothing either.
  if (close_sent_ || aborted_) co_return;
  close_sent_ = true;
  const std::string payload = ClosePayload(code, reason);
  WebSocketMask mask{};
  // Each client frame gets a fresh random mask.
  RandomBytes(mask);
  AppendClientFrame(outbox_, WebSocketOpcode::Close, payload, mask);
  co_await FlushAsync();
}

boost::asio::awaitable<void> WebSocketClient::SendFrameAsync(WebSocketOpcode opcode,
                                                             std::span<const char> payload) {
  if (close_sent_ || aborted_) co_return;
  WebSocketMask mask{};
  RandomBytes(mask);
  AppendClientFrame(outbox_, opcode, payload, mask);
  co_await FlushAsync();
}

boost::asio::awaitable<void> WebSocketClient::FlushAsync() {
  // A flush already running also sends what was just appended, since it loops until outbox_ is
  // empty; this keeps one write at a time.
  if (writing_) co_return;
  writing_ = true;
  try {
    while (!outbox_.empty() && !aborted_) {
      // The whole outbox is taken at once, so frames appended during the write go in the next
      // pass.
      const std::string chunk = std::exchange(outbox_, {});
      co_await transport_->WriteAsync(chunk);
    }
  } catch (...) {
    // A failed write closes the transport; frames still in outbox_ are dropped below.
    Abort();
  }
  writing_ = false;
  outbox_.clear();
}

}  // namespace tallwick::platform::hub
