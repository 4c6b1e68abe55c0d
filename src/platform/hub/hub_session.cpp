/*
 * Connects a hub session in three steps: POST negotiation requests, following redirects, until an
 * answer names no URL; open the WebSocket; exchange the handshake. RunAsync then spawns three
 * detached coroutines on the session's executor that share its state: the receive loop parses
 * records and queues invocations, the dispatch loop runs them one at a time and sends completions,
 * and the clock loop pings and watches the server time-out. Every end goes through End or Abort,
 * which set ended_ once, record end_, wake the dispatch loop and cancel the clock. RunAsync
 * returns once all three loops have reported Finished.
 */
#include "platform/hub/hub_session.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/hub/hub_connection.h"
#include "platform/hub/negotiation.h"
#include "platform/json/json_error.h"

namespace tallwick::platform::hub {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// The WebSocket ended without a close message of the hub protocol.
std::exception_ptr TransportEnd(const WebSocketClient& socket) {
  // A normal close status means the server closed the WebSocket on purpose, so the end carries no
  // failure; no status at all means the transport ended without a close frame.
  const std::optional<std::uint16_t>& status = socket.CloseStatus();
  if (status && *status == websocket_close::kNormal) return nullptr;
  if (status) {
    return std::make_exception_ptr(WebSocketClosedError(
        "The server closed the WebSocket with status " + std::to_string(*status) +
        (socket.CloseReason().empty() ? std::string() : " (" + socket.CloseReason() + ")") + "."));
  }
  return std::make_exception_ptr(
      WebSocketClosedError("The server closed the connection without completing the close "
                           "handshake."));
}

// For example 15000 milliseconds gives "15000 ms".
std::string FormatMilliseconds(std::chrono::milliseconds value) {
  return std::to_string(value.count()) + " ms";
}

}  // namespace

HubSession::HubSession(asio::any_io_executor executor, HubSessionSettings settings,
                       logging::Logger logger)
    : executor_(executor),
      settings_(std::move(settings)),
      logger_(std::move(logger)),
      invocation_ready_(executor),
      loops_(executor),
      clock_(executor),
      close_wait_(executor) {}

asio::awaitable<std::shared_ptr<HubSession>> HubSession::ConnectAsync(
    const HubSessionSettings& settings, http::client::HttpClient& client,
    async::CancellationToken cancellation, logging::Logger logger) {
  const auto executor = co_await asio::this_coro::executor;
  // The session is made first so it can keep the connection id and the socket; it reaches the
  // caller only after the handshake succeeds.
  auto session = std::make_shared<HubSession>(executor, settings, logger);

  std::string url = settings.url;
  http::HttpHeaders auth;
  NegotiateResponse negotiated;
  // Each pass posts to the negotiate URL of the current hub URL. With the limit of 100, passes 0
  // through 100 each send a request, so at most 101 requests go out and one more redirect throws.
  for (int redirects = 0;; ++redirects) {
    if (redirects > kMaxNegotiateRedirects) {
      throw HubError("Negotiate redirection limit exceeded.");
    }
    http::client::HttpClientRequest request;
    request.method = "POST";
    request.uri = NegotiateUrl(url);
    // The Authorization header from an earlier redirect's access token, empty on the first pass.
    request.headers = auth;
    request.body = std::make_unique<http::client::StringBodySource>(std::string());
    logger.LogDebug("Sending negotiation request: {NegotiateUrl}.", request.uri);
    auto send = client.SendAsync(std::move(request), cancellation);
    http::client::HttpClientResponse response = co_await std::move(send);
    std::string body;
    // The body is read in 8192-byte parts and checked before each append, so it never grows past
    // the limit; it is read before the status check, so an oversized error answer fails on size
    // rather than on status.
    std::array<char, 8192> part{};
    for (;;) {
      const std::size_t n = co_await response.ReadBodyAsync(part);
      if (n == 0) break;
      if (body.size() + n > kMaxNegotiateResponseSize) {
        throw HubProtocolError("The negotiation response is larger than the limit.");
      }
      body.append(part.data(), n);
    }
    http::client::EnsureSuccessStatusCode(response.StatusCode(), response.Reason());
    try {
      negotiated = ParseNegotiateResponse(body);
    } catch (const json::JsonError& e) {
      throw HubProtocolError(std::string("The negotiation response is not valid JSON: ") +
                             e.what());
    }
    // A server error is checked before the redirect URL, so an answer with both fails.
    if (negotiated.error) throw HubError(*negotiated.error);
    if (!negotiated.url) break;
    // A redirect never leaves TLS: the access token and the certificate checks would not follow.
    const bool secure = StartsWithIgnoreCase(url, "https:");
    // The prefix "http" also matches "https:", so a plain-HTTP start may redirect to HTTPS, while
    // an HTTPS start accepts only HTTPS.
    if (!StartsWithIgnoreCase(*negotiated.url, secure ? "https:" : "http")) {
      throw HubError("The negotiation redirected to '" + *negotiated.url + "', which is not an " +
                     (secure ? "https" : "http or https") + " URL.");
    }
    url = *negotiated.url;
    // A redirect without an access token keeps the Authorization header of an earlier redirect.
    if (negotiated.access_token) {
      auth.Set("Authorization", "Bearer " + *negotiated.access_token);
    }
  }
  // Only the final, non-redirecting answer's transport list counts.
  if (!negotiated.Offers("WebSockets")) {
    throw HubError(
        "Unable to connect to the server with any of the available transports: the server does "
        "not offer the WebSockets transport, the only one this client supports.");
  }
  session->connection_id_ = negotiated.connection_id;
  // Without a connection token the hub URL is used as it is, with no id added.
  const std::string connect_url =
      negotiated.connection_token ? ConnectUrl(url, *negotiated.connection_token) : url;
  // The connection token stays out of the log.
  logger.LogDebug("Starting the WebSocket transport to {Url}.", WebSocketUrl(url));
  auto connect = WebSocketClient::ConnectAsync(client, connect_url, auth, cancellation);
  session->socket_ = co_await std::move(connect);
  co_await session->HandshakeAsync(cancellation);
  co_return session;
}

asio::awaitable<void> HubSession::HandshakeAsync(async::CancellationToken cancellation) {
  // The time-out and the caller's cancellation close the transport, which ends the pending read.
  struct Watch {
    bool done = false;
    bool timed_out = false;
  };
  // The watch is shared with the timer and cancellation callbacks, which can run after this call
  // returns; they hold only a weak pointer, so they neither keep the session alive nor touch it
  // once it is gone.
  const auto watch = std::make_shared<Watch>();
  clock_.expires_after(settings_.handshake_timeout);
  // A cancelled wait arrives with an error and does nothing; a real expiry records the time-out
  // before aborting, so the catch below can tell it from a plain read failure.
  clock_.async_wait([weak = weak_from_this(), watch](const boost::system::error_code& error) {
    const std::shared_ptr<HubSession> self = weak.lock();
    if (error || !self || watch->done) return;
    watch->timed_out = true;
    self->socket_->Abort();
  });
  async::CancellationRegistration registration =
      cancellation.Register([executor = executor_, weak = weak_from_this(), watch] {
        // The abort is posted so it runs on the session's executor rather than inside whoever
        // requests the cancellation.
        asio::post(executor, [weak, watch] {
          const std::shared_ptr<HubSession> self = weak.lock();
          if (self && !watch->done) self->socket_->Abort();
        });
      });
  std::vector<std::string> records;
  try {
    const std::string handshake = HandshakeRequestRecord();
    co_await socket_->SendTextAsync(handshake);
    // One WebSocket message may hold only part of the handshake answer, so reading goes on until
    // the splitter yields a complete record.
    while (records.empty()) {
      std::optional<WebSocketEvent> message = co_await socket_->ReceiveAsync();
      if (!message) {
        throw HubError("The server disconnected before the handshake could be completed.");
      }
      splitter_.Feed(message->payload, records);
    }
  } catch (...) {
    // Timer and registration are shut off first so neither can abort the socket later; then
    // cancellation is reported before a time-out, and a time-out before the read error it caused.
    watch->done = true;
    clock_.cancel();
    registration.Dispose();
    cancellation.ThrowIfCancellationRequested();
    if (watch->timed_out) {
      throw TimeoutError("The server did not complete the handshake within " +
                         FormatMilliseconds(settings_.handshake_timeout) + ".");
    }
    throw;
  }
  watch->done = true;
  clock_.cancel();
  registration.Dispose();
  std::optional<std::string> error;
  try {
    // Only the first record is the handshake answer; further records in the same messages are hub
    // messages sent right after it.
    error = ParseHandshakeResponse(records.front());
  } catch (const json::JsonError& e) {
    throw HubProtocolError(std::string("The handshake answer is not valid JSON: ") + e.what());
  }
  if (error)
    throw HubError("Unable to complete handshake with the server due to an error: " + *error);
  // They are kept for RunAsync, which handles them before any loop reads again.
  early_records_.assign(std::make_move_iterator(records.begin() + 1),
                        std::make_move_iterator(records.end()));
  logger_.LogDebug("The hub handshake completed.");
}

asio::awaitable<HubSessionEnd> HubSession::RunAsync(HubInvocationRunner runner) {
  // This reference, and the one each loop holds, keep the session alive until all loops finish.
  std::shared_ptr<HubSession> self = shared_from_this();
  // Handling these first keeps arrival order; a close message among them ends the session, and the
  // loops then see ended_ and finish at once.
  for (const std::string& record : early_records_)
    HandleRecord(record);
  early_records_.clear();
  // Each loop is counted with Started before it is spawned, so it is counted before it can call
  // Finished.
  loops_.Started();
  asio::co_spawn(executor_, ReceiveLoopAsync(self), asio::detached);
  loops_.Started();
  asio::co_spawn(executor_, DispatchLoopAsync(self, std::move(runner)), asio::detached);
  loops_.Started();
  asio::co_spawn(executor_, ClockLoopAsync(self), asio::detached);
  co_await loops_.WaitIdleAsync();
  co_return end_;
}

void HubSession::Stop() {
  if (ended_) return;
  End(nullptr, false, true);
}

void HubSession::Abort() noexcept {
  // Like End without the close frame: the reason is recorded only if none was, but the socket,
  // empty until ConnectAsync opens it, is aborted even after an earlier end.
  if (!ended_) {
    ended_ = true;
    end_ = HubSessionEnd{nullptr, false};
    invocation_ready_.Set();
    clock_.cancel();
  }
  if (socket_) socket_->Abort();
}

void HubSession::End(std::exception_ptr failure, bool reconnect_allowed, bool orderly) {
  // The first call wins: reasons from loops that fail while the session winds down are ignored.
  if (ended_) return;
  ended_ = true;
  end_ = HubSessionEnd{std::move(failure), reconnect_allowed};
  // Setting the event wakes the dispatch loop and cancelling the timer wakes the clock loop, so
  // both see ended_ and finish.
  invocation_ready_.Set();
  clock_.cancel();
  // Aborting the socket ends the receive loop's pending read.
  if (!orderly) {
    socket_->Abort();
    return;
  }
  // End is not a coroutine, so the close runs detached; a pending read of the receive loop picks
  // up the server's answer.
  asio::co_spawn(executor_, CloseDetachedAsync(shared_from_this()), asio::detached);
}

asio::awaitable<void> HubSession::CloseDetachedAsync(std::shared_ptr<HubSession> self) {
  // The close frame goes out, then the server's answer is awaited for a while (the receive loop
  // reads it) before the transport closes.
  try {
    // Failures are ignored; the transport is aborted below in any case.
    co_await self->socket_->CloseAsync(websocket_close::kNormal, {});
  } catch (...) {
  }
  // The receive loop cancels close_wait_ when it finishes, which ends this wait early; as_tuple
  // keeps that cancellation from throwing.
  if (!self->receive_done_) {
    self->close_wait_.expires_after(kCloseAnswerWait);
    co_await self->close_wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  self->socket_->Abort();
}

asio::awaitable<void> HubSession::SendDetachedAsync(std::shared_ptr<HubSession> self,
                                                    std::string record) {
  try {
    co_await self->socket_->SendTextAsync(record);
  } catch (...) {
    // A failed send is only logged; it does not end the session.
    self->logger_.LogDebug(std::current_exception(), "Sending a hub message failed.");
  }
}

void HubSession::Send(std::string record) {
  // Records after the end are dropped, including completions of invocations still running.
  if (ended_) return;
  asio::co_spawn(executor_, SendDetachedAsync(shared_from_this(), std::move(record)),
                 asio::detached);
}

void HubSession::HandleRecord(const std::string& record) {
  // Records after the end, such as those after a close message in the same WebSocket message, are
  // dropped.
  if (ended_) return;
  HubMessage message;
  try {
    message = ParseHubMessage(record);
  } catch (...) {
    logger_.LogError(std::current_exception(),
                     "The server sent a hub message that cannot be read.");
    // An unreadable record aborts the transport but allows a reconnect.
    End(std::current_exception(), true, false);
    return;
  }
  // Any int is cast, so unknown type numbers reach the default branch.
  switch (static_cast<HubMessageType>(message.type)) {
    case HubMessageType::Invocation:
      invocations_.push_back(std::move(message));
      invocation_ready_.Set();
      break;
    case HubMessageType::Ping:
      // A ping needs no answer; the read that brought it already moved the socket's last-received
      // time that the clock loop checks.
      break;
    case HubMessageType::Close:
      logger_.LogDebug("The server sent a close message.");
      // A close message is an orderly end: its error, if any, becomes the failure and its
      // allowReconnect flag decides reconnection.
      End(message.error ? std::make_exception_ptr(
                              HubError("Server returned an error on close: " + *message.error))
                        : nullptr,
          message.allow_reconnect, true);
      break;
    default:
      logger_.LogDebug("Ignored a hub message of type {MessageType}.", message.type);
      break;
  }
}

asio::awaitable<void> HubSession::ReceiveLoopAsync(std::shared_ptr<HubSession> self) {
  try {
    std::vector<std::string> records;
    while (!self->ended_) {
      std::optional<WebSocketEvent> message = co_await self->socket_->ReceiveAsync();
      if (!message) {
        // TransportEnd turns the socket's close status into the failure, none for a normal close.
        self->End(TransportEnd(*self->socket_), true, false);
        break;
      }
      // The vector is reused, so it is cleared for each message.
      records.clear();
      self->splitter_.Feed(message->payload, records);
      for (const std::string& record : records)
        self->HandleRecord(record);
    }
  } catch (...) {
    // A read that throws, such as a WebSocket protocol error, ends the session with that error.
    self->End(std::current_exception(), true, false);
  }
  // These run on every exit so an orderly close stops waiting for the server's answer.
  self->receive_done_ = true;
  self->close_wait_.cancel();
  self->loops_.Finished();
}

asio::awaitable<void> HubSession::DispatchLoopAsync(std::shared_ptr<HubSession> self,
                                                    HubInvocationRunner runner) {
  try {
    for (;;) {
      // The condition is checked again after each wake-up, so a wake with nothing queued just
      // waits again.
      while (self->invocations_.empty() && !self->ended_) {
        co_await self->invocation_ready_.WaitAsync();
      }
      // Invocations still queued at the end are not run.
      if (self->ended_) break;
      // The message leaves the queue before the runner is awaited, since the receive loop may add
      // to the queue meanwhile.
      const HubMessage message = std::move(self->invocations_.front());
      self->invocations_.pop_front();
      std::optional<std::string> error = co_await runner(message);
      if (message.invocation_id) {
        // Only invocations with an id get a completion, carrying the runner's error text if any.
        self->Send(CompletionRecord(*message.invocation_id, error));
      }
    }
  } catch (...) {
    // A runner that throws ends the session with its exception.
    self->logger_.LogError(std::current_exception(), "The invocation loop failed.");
    self->End(std::current_exception(), true, false);
  }
  self->loops_.Finished();
}

asio::awaitable<void> HubSession::ClockLoopAsync(std::shared_ptr<HubSession> self) {
  // The first ping is due one keep-alive interval after the loop starts.
  steady_clock::time_point last_ping = steady_clock::now();
  while (!self->ended_) {
    const steady_clock::time_point now = steady_clock::now();
    // With the defaults and nothing arriving after the start, a ping goes out at 15 s and the
    // time-out ends the session at 30 s; any received bytes move the deadline.
    const steady_clock::time_point deadline =
        self->socket_->LastReceived() + self->settings_.server_timeout;
    const steady_clock::time_point ping_due = last_ping + self->settings_.keep_alive_interval;
    // The time-out is checked before the ping, so when both fall due at once the session ends
    // without sending.
    if (now >= deadline) {
      self->End(std::make_exception_ptr(TimeoutError(
                    "Server timeout (" + FormatMilliseconds(self->settings_.server_timeout) +
                    ") elapsed without receiving a message from the server.")),
                true, false);
      break;
    }
    if (now >= ping_due) {
      self->Send(PingRecord());
      last_ping = now;
      // After a ping the times are computed again so the wait uses the new ping time.
      continue;
    }
    // A cancelled wait, which is how End wakes this loop, returns as a tuple instead of throwing,
    // and the loop condition then sees ended_.
    self->clock_.expires_at(std::min(deadline, ping_due));
    co_await self->clock_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  self->loops_.Finished();
}

}  // namespace tallwick::platform::hub
