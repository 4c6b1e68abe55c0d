/*
 * Serves HTTP/1.1 requests on one connection as a coroutine. For each request it reads the head,
 * runs the application and finishes the exchange; then it loops, closes (optionally lingering to
 * drain input), yields to an upgrade, or returns true to go idle. While idle, WaitIdle keeps the
 * connection alive through a single receive into the transport's idle input, and Start spawns
 * ServeAsync again once bytes arrive. Writes try the socket synchronously and await writability
 * only for what remains.
 */
#include "platform/http/server/http1/http1_connection.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "platform/async/socket_readiness.h"
#include "platform/http/server/application_invoker.h"
#include "platform/http/server/http1/http1_server_exchange.h"
#include "platform/http/server/http1/response_head.h"

namespace tallwick::platform::http::http1 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How long, and how much, a closing connection reads and drops after its last response.
constexpr auto kLingerTime = std::chrono::seconds(2);
// The drain loop in CloseAsync stops once this many bytes are discarded, even if the peer keeps
// sending within the linger time.
constexpr std::size_t kLingerBytes = 64 * 1024;

}  // namespace

Http1Connection::Http1Connection(std::shared_ptr<ConnectionCore> core, ConnectionInfo info,
                                 const ServerConnectionContext& server, ConnectionCounter& upgrades)
    : core_(std::move(core)),
      transport_(core_->Transport()),
      info_(std::move(info)),
      server_(server),
      upgrades_(upgrades),
      read_rate_(server.limits.min_request_body_bytes_per_second,
                 server.limits.min_request_body_grace),
      write_rate_(server.limits.min_response_bytes_per_second, server.limits.min_response_grace) {
  // The core reaches the protocol through this pointer; the destructor resets it to null before
  // this object goes away.
  core_->SetProtocol(this);
}

Http1Connection::~Http1Connection() {
  StopWatchingPeer();
  core_->SetProtocol(nullptr);
}

void Http1Connection::OnServerStopping() noexcept {
  // Between requests the connection closes now; during one, after its response.
  if (idle_) core_->Abort(AbortReason::ServerStopped);
}

void Http1Connection::OnPeerClosed() noexcept {
  // The watch has already completed, so the flag is cleared first to keep StopWatchingPeer from
  // stopping it again.
  watching_ = false;
  core_->Abort(AbortReason::PeerClosed);
}

void Http1Connection::WatchPeer() noexcept {
  // Only worth a pending read when someone listens for the abort.
  if (watching_ || !core_->AbortListened() || !buffer_.Empty() || transport_.HasBufferedInput() ||
      !transport_.IsOpen()) {
    return;
  }
  watching_ = true;
  transport_.WatchPeerClose(*this);
}

void Http1Connection::StopWatchingPeer() noexcept {
  if (!watching_) return;
  watching_ = false;
  transport_.StopWatching();
}

void Http1Connection::ResetRates() noexcept {
  // Fresh rate trackers per request, so one request's slow periods do not count against the next.
  read_rate_ = MinDataRate(server_.limits.min_request_body_bytes_per_second,
                           server_.limits.min_request_body_grace);
  write_rate_ =
      MinDataRate(server_.limits.min_response_bytes_per_second, server_.limits.min_response_grace);
}

asio::awaitable<std::size_t> Http1Connection::ReadAsync(std::span<char> into, bool body_rate) {
  for (;;) {
    if (const std::optional<std::size_t> read = transport_.TryReadSome(into)) {
      if (body_rate) read_rate_.Add(*read);
      co_return *read;
    }
    // For body reads, the Read deadline covers only the wait for readability; bytes are credited
    // by Add when a read succeeds.
    if (body_rate) core_->Deadlines().Set(DeadlineKind::Read, read_rate_.BeginWait(Clock::now()));
    co_await transport_.WaitReadableAsync();
    if (body_rate) {
      core_->Deadlines().Clear(DeadlineKind::Read);
      read_rate_.EndWait(Clock::now(), 0);
    }
  }
}

std::string& Http1Connection::HeadScratch() {
  // One string per thread, reused by each response head on that thread; KeepRest copies out of it
  // before a write is left waiting.
  static thread_local std::string head;
  return head;
}

std::string& Http1Connection::TailScratch() {
  static thread_local std::string tail;
  return tail;
}

bool Http1Connection::WriteNow(ConstBufferSpan buffers) {
  ConstBufferSpan rest = buffers;
  for (;;) {
    const std::size_t written = transport_.TryWriteSome(rest);
    if (written > 0) {
      write_rate_.Add(written);
      // When AdvanceBuffers reports nothing left, the write finished synchronously and any storage
      // it used in pending_parts_ is dropped.
      if (!AdvanceBuffers(rest, written, pending_parts_)) {
        pending_parts_.clear();
        return true;
      }
      continue;
    }
    // Zero bytes written with only empty parts left counts as finished; only non-empty parts make
    // the caller wait.
    bool empty = true;
    for (const auto& buffer : rest)
      empty = empty && buffer.empty();
    if (empty) {
      pending_parts_.clear();
      return true;
    }
    KeepRest(rest);
    return false;
  }
}

void Http1Connection::KeepRest(ConstBufferSpan rest) {
  // The head and chunk framing live in this thread's scratch strings, which the next response
  // on this thread overwrites: a rest that must wait gets its own copy of them.
  const std::string& head = HeadScratch();
  const std::string& tail = TailScratch();
  auto in_scratch = [&](std::span<const char> part) {
    const auto inside = [&](const std::string& scratch) {
      return !part.empty() && part.data() >= scratch.data() &&
             part.data() + part.size() <= scratch.data() + scratch.size();
    };
    return inside(head) || inside(tail);
  };
  // The scratch bytes are summed first so pending_bytes_ is reserved once; the appends below then
  // never reallocate, and spans into it stay valid.
  std::size_t copied = 0;
  for (const auto& part : rest) {
    if (in_scratch(part)) copied += part.size();
  }
  // rest may view pending_parts_ as AdvanceBuffers' storage, so the parts are copied out before
  // pending_parts_ is replaced.
  std::vector<std::span<const char>> parts(rest.begin(), rest.end());
  pending_bytes_.clear();
  pending_bytes_.reserve(copied);
  for (auto& part : parts) {
    if (!in_scratch(part)) continue;
    const std::size_t at = pending_bytes_.size();
    pending_bytes_.append(part.data(), part.size());
    part = std::span<const char>(pending_bytes_.data() + at, part.size());
  }
  pending_parts_ = std::move(parts);
}

asio::awaitable<void> Http1Connection::FinishWriteAsync() {
  // storage keeps the parts alive while rest views them; advanced is AdvanceBuffers' storage from
  // here on.
  std::vector<std::span<const char>> storage = std::move(pending_parts_);
  pending_parts_.clear();
  ConstBufferSpan rest = storage;
  std::vector<std::span<const char>> advanced;
  for (;;) {
    // The Write deadline is armed only while waiting for writability, from write_rate_, which Add
    // credits with each chunk written.
    core_->Deadlines().Set(DeadlineKind::Write, write_rate_.BeginWait(Clock::now()));
    co_await transport_.WaitWritableAsync();
    core_->Deadlines().Clear(DeadlineKind::Write);
    write_rate_.EndWait(Clock::now(), 0);
    for (;;) {
      const std::size_t written = transport_.TryWriteSome(rest);
      // Zero means the socket buffer is full again, so it goes back to waiting.
      if (written == 0) break;
      write_rate_.Add(written);
      if (!AdvanceBuffers(rest, written, advanced)) {
        // Swapping with an empty string frees the copied bytes rather than just clearing them.
        std::string().swap(pending_bytes_);
        co_return;
      }
    }
  }
}

asio::awaitable<void> Http1Connection::WriteAsync(ConstBufferSpan buffers) {
  if (!WriteNow(buffers)) co_await FinishWriteAsync();
}

asio::awaitable<void> Http1Connection::SendErrorAsync(int status) {
  std::string& head = HeadScratch();
  // Error responses build their head in the same thread scratch, with Content-Length 0 and
  // Connection: close.
  head.clear();
  HttpHeaders none;
  ResponseHeadFields fields;
  fields.content_length = 0;
  fields.connection = ConnectionField::Close;
  AppendResponseHead(head, status, none, fields);
  const std::array<std::span<const char>, 1> parts{std::span<const char>(head)};
  co_await WriteAsync(parts);
}

asio::awaitable<void> Http1Connection::CloseAsync(bool linger) {
  // A transport already closed makes this return at once, so a second call does nothing.
  if (!transport_.IsOpen()) co_return;
  StopWatchingPeer();
  // All deadlines are dropped before closing, so a pending keep-alive or rate deadline cannot
  // abort during it; lingering arms its own.
  core_->Deadlines().ClearAll();
  if (!linger) {
    transport_.CloseGracefully();
    co_return;
  }
  core_->SetPhaseReason(AbortReason::Failed);
  core_->Deadlines().Set(DeadlineKind::Phase, Clock::now() + kLingerTime);
  try {
    // Shutting down sending first lets the client read the whole response, while its remaining
    // input is read and dropped instead of triggering a reset.
    co_await transport_.ShutdownSendAsync();
    std::array<char, 2048> discard;
    for (std::size_t total = 0; total < kLingerBytes;) {
      const std::size_t read = co_await transport_.ReadSomeAsync(discard);
      if (read == 0) break;
      total += read;
    }
  } catch (const std::exception&) {
    // The peer is gone or too slow; closing is all that is left.
  }
  core_->Deadlines().ClearAll();
  transport_.Close();
}

void Http1Connection::LogEnd(const std::exception_ptr& failure) const noexcept {
  if (failure) {
    server_.logger.LogDebug(failure, "Connection {ConnectionId} failed.", info_.id);
  } else if (core_->IsAborted() && core_->Reason() != AbortReason::Failed &&
             core_->Reason() != AbortReason::ServerStopped) {
    server_.logger.LogDebug("Connection {ConnectionId} closed: {Reason}.", info_.id,
                            Describe(core_->Reason()));
  }
}

void Http1Connection::Start(std::unique_ptr<Http1Connection> connection) {
  Http1Connection& self = *connection;
  // The handler owns the connection, so it lives until ServeAsync completes; the exception_ptr is
  // dropped here.
  auto then = [owner = std::move(connection)](std::exception_ptr, bool idle) mutable {
    if (idle) WaitIdle(std::move(owner));
  };
  asio::co_spawn(self.transport_.Executor(), self.ServeAsync(), std::move(then));
}

void Http1Connection::WaitIdle(std::unique_ptr<Http1Connection> connection) {
  Http1Connection& self = *connection;
  // While idle_ is set, OnServerStopping aborts at once instead of waiting for a response.
  self.idle_ = true;
  // The transport's own small idle input takes the first bytes: no buffer of ours is held
  // while idle, and no extra system call is needed once they arrive.
  const std::span<char> space = self.transport_.Idle().Space();
  asio::ip::tcp::socket& socket = self.transport_.Socket();
  // The handler owns the connection: while idle, this pending receive alone keeps it alive, and a
  // receive that fails or reads nothing destroys it.
  socket.async_receive(async::ReactorReceiveBuffer(socket, space),
                       [owner = std::move(connection), requested = space.size()](
                           const boost::system::error_code& error, std::size_t received) mutable {
                         Http1Connection& waiting = *owner;
                         waiting.idle_ = false;
                         if (error || received == 0 || !waiting.transport_.IsOpen()) {
                           // Closed while idle: the client left, the keep-alive time-out passed, or
                           // a stop.
                           waiting.LogEnd(nullptr);
                           return;
                         }
                         async::NoteReactorRead(waiting.transport_.Socket(), received, requested);
                         // The received bytes are committed to the idle input before ServeAsync
                         // restarts with arrived set.
                         waiting.transport_.Idle().Commit(received);
                         Start(std::move(owner));
                       });
}

asio::awaitable<bool> Http1Connection::ServeAsync() {
  // Only the first run arms the header deadline here; after idle, the loop arms it before the
  // request.
  const bool opening = !opened_;
  opened_ = true;
  if (opening) {
    core_->SetPhaseReason(AbortReason::HeadersTimeout);
    core_->Deadlines().Set(DeadlineKind::Phase,
                           Clock::now() + server_.limits.request_headers_timeout);
  }
  Next next = Next::Close;
  std::exception_ptr failure;
  // Woken from idle, the next request has begun to arrive.
  bool arrived = !opening;
  try {
    for (;;) {
      if (buffer_.Empty()) {
        buffer_.ReleaseIfEmpty();
        // A stopping server or closed transport ends the loop between requests instead of going
        // idle.
        if (core_->ServerStopping() || !transport_.IsOpen()) break;
        // With no bytes anywhere, the coroutine returns to go idle rather than holding a pending
        // read; after the first request the keep-alive deadline is armed first.
        if (!arrived && !transport_.HasBufferedInput()) {
          if (served_any_) {
            core_->SetPhaseReason(AbortReason::KeepAliveTimeout);
            core_->Deadlines().Set(DeadlineKind::Phase,
                                   Clock::now() + server_.limits.keep_alive_timeout);
          }
          co_return true;
        }
      }
      // One request. Its state lives in this frame, which exists only while requests are served.
      if (served_any_) {
        core_->SetPhaseReason(AbortReason::HeadersTimeout);
        core_->Deadlines().Set(DeadlineKind::Phase,
                               Clock::now() + server_.limits.request_headers_timeout);
      }
      served_any_ = true;
      arrived = false;
      Http1ServerExchange exchange(*this, ++requests_);
      int head = exchange.TryReadHead();
      // The head is parsed synchronously first; only an incomplete head awaits more input.
      if (head == Http1ServerExchange::kNeedMore) head = co_await exchange.ReadHeadAsync();
      if (head == Http1ServerExchange::kConnectionClosed) break;
      core_->Deadlines().Clear(DeadlineKind::Phase);
      // Any other value is an HTTP status for a bad head: it is sent with Connection: close and
      // the close lingers.
      if (head != Http1ServerExchange::kHeadReady) {
        co_await SendErrorAsync(head);
        next = Next::CloseLingering;
        break;
      }
      ResetRates();
      co_await InvokeApplicationAsync(server_.application, exchange, server_.logger);
      // The application has returned, so any peer-close watch begun during it is ended.
      StopWatchingPeer();
      if (exchange.NeedsFinishing()) co_await exchange.FinishAsync();
      // Returning false stops the completion handler from parking the connection.
      if (exchange.Upgraded()) co_return false;  // the upgraded stream owns it now
      if (!exchange.KeepAlive() || !transport_.IsOpen()) {
        // The close lingers only when input is left unread, so the client still receives the
        // response.
        next = exchange.LeftUnreadInput() || !buffer_.Empty() ? Next::CloseLingering : Next::Close;
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
    // The abort happens only if none is recorded yet, so the first reason is the one LogEnd sees.
    if (!core_->IsAborted()) core_->Abort(AbortReason::Failed);
  }
  LogEnd(failure);
  co_await CloseAsync(next == Next::CloseLingering);
  co_return false;
}

}  // namespace tallwick::platform::http::http1
