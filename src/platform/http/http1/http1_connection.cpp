/*
 * Serves one HTTP/1.1 connection as a loop in RunAsync: wait for input while idle under the
 * keep-alive deadline, read a request head under the headers deadline, run the application, finish
 * the exchange, then go round again or close. ReadAsync and WriteAsync first try the transport
 * without waiting. Only when it would block do they arm a Read or Write deadline from the
 * minimum-rate trackers, which ResetRates renews for each request. The core's Phase deadline,
 * together with the phase reason set before it, decides which time-out an expiry reports. Every
 * path except an upgrade ends in CloseAsync.
 */
#include "platform/http/http1/http1_connection.h"

#include <array>
#include <boost/system/system_error.hpp>
#include <exception>

#include "platform/http/application_invoker.h"
#include "platform/http/http1/http1_exchange.h"
#include "platform/http/http1/response_head.h"

namespace tallwick::platform::http::http1 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How long, and how much, a closing connection reads and drops after its last response.
constexpr auto kLingerTime = std::chrono::seconds(2);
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
  // Registering here lets a stopping server reach OnServerStopping. The first request's headers
  // time-out starts now, which is why RunAsync re-arms the Phase deadline only from the second
  // request on.
  core_->SetStopListener(this);
  core_->SetPhaseReason(AbortReason::HeadersTimeout);
  core_->Deadlines().Set(DeadlineKind::Phase, Clock::now() + server.limits.request_headers_timeout);
}

Http1Connection::~Http1Connection() {
  // The peer watch is ended before the listener is detached, so the transport no longer holds this
  // object as its listener.
  StopWatchingPeer();
  core_->SetStopListener(nullptr);
}

// idle_ is true only while RunAsync waits for the next request. A busy connection is instead
// caught by the ServerStopping check the next time its read buffer runs empty.
void Http1Connection::OnServerStopping() noexcept {
  // Between requests the connection closes now; during one, after its response.
  if (idle_) core_->Abort(AbortReason::ServerStopped);
}

void Http1Connection::OnPeerClosed() noexcept {
  // The watch has ended by the time this fires, so clearing the flag keeps StopWatchingPeer from
  // cancelling it a second time.
  watching_ = false;
  core_->Abort(AbortReason::PeerClosed);
}

void Http1Connection::WatchPeer() noexcept {
  // Does nothing when a watch is already running, when the read buffer still holds bytes, or when
  // the transport is closed. Setting watching_ before the call makes a repeated WatchPeer a no-op.
  if (watching_ || !buffer_.Empty() || !transport_.IsOpen()) return;
  watching_ = true;
  transport_.WatchPeerClose(*this);
}

void Http1Connection::StopWatchingPeer() noexcept {
  if (!watching_) return;
  watching_ = false;
  transport_.StopWatching();
}

// Fresh trackers for each request, so bytes and grace used by one request do not count toward the
// next.
void Http1Connection::ResetRates() noexcept {
  read_rate_ = MinDataRate(server_.limits.min_request_body_bytes_per_second,
                           server_.limits.min_request_body_grace);
  write_rate_ =
      MinDataRate(server_.limits.min_response_bytes_per_second, server_.limits.min_response_grace);
}

// A read that returns a value, including 0 at the end of the stream, comes back at once. Only an
// empty try leads to a wait. With body_rate, that wait is bounded by a Read deadline from the
// tracker, and when it passes the core aborts with RequestBodyTooSlow.
asio::awaitable<std::size_t> Http1Connection::ReadAsync(std::span<char> into, bool body_rate) {
  for (;;) {
    if (const std::optional<std::size_t> read = transport_.TryReadSome(into)) {
      if (body_rate) read_rate_.Add(*read);
      co_return *read;
    }
    if (body_rate) core_->Deadlines().Set(DeadlineKind::Read, read_rate_.BeginWait(Clock::now()));
    co_await transport_.WaitReadableAsync();
    if (body_rate) {
      core_->Deadlines().Clear(DeadlineKind::Read);
      // The wait itself read nothing; the bytes are counted by Add when the retry returns them.
      read_rate_.EndWait(Clock::now(), 0);
    }
  }
}

// Loops until AdvanceBuffers reports that nothing is left. A short write only moves pending
// forward, using storage as room for the trimmed buffer list. Each wait for writability is bounded
// by a Write deadline, and when it passes the core aborts with ResponseTooSlow.
asio::awaitable<void> Http1Connection::WriteAsync(ConstBufferSpan buffers) {
  std::vector<std::span<const char>> storage;
  ConstBufferSpan pending = buffers;
  for (;;) {
    const std::size_t written = transport_.TryWriteSome(pending);
    if (written > 0) {
      write_rate_.Add(written);
      if (!AdvanceBuffers(pending, written, storage)) co_return;
      continue;
    }
    // A zero-byte write with only empty buffers left means there is nothing to send, so the loop
    // would otherwise wait for writability with no data.
    bool empty = true;
    for (const auto& buffer : pending)
      empty = empty && buffer.empty();
    if (empty) co_return;
    core_->Deadlines().Set(DeadlineKind::Write, write_rate_.BeginWait(Clock::now()));
    co_await transport_.WaitWritableAsync();
    core_->Deadlines().Clear(DeadlineKind::Write);
    write_rate_.EndWait(Clock::now(), 0);
  }
}

// Sends a bodiless error head with Content-Length 0 and Connection: close, built in head_ so its
// capacity is reused. The caller closes the connection afterwards.
asio::awaitable<void> Http1Connection::SendErrorAsync(int status) {
  head_.clear();
  HttpHeaders none;
  ResponseHeadFields fields;
  fields.content_length = 0;
  fields.connection = ConnectionField::Close;
  AppendResponseHead(head_, status, none, fields);
  const std::array<std::span<const char>, 1> parts{std::span<const char>(head_)};
  co_await WriteAsync(parts);
}

asio::awaitable<void> Http1Connection::CloseAsync(bool linger) {
  // An aborted connection's transport is already reset; nothing is left to close politely.
  if (!transport_.IsOpen()) co_return;
  StopWatchingPeer();
  core_->Deadlines().ClearAll();
  core_->SetPhaseReason(AbortReason::Failed);
  // Bounds the whole close to kLingerTime; if the peer neither reads nor stops sending, the core
  // aborts with reason Failed when this passes.
  core_->Deadlines().Set(DeadlineKind::Phase, Clock::now() + kLingerTime);
  try {
    co_await transport_.ShutdownSendAsync();
    if (linger) {
      std::array<char, 2048> discard;
      // Drains in 2048-byte reads until end of stream or 64 KiB, which takes at most 32 full
      // reads.
      for (std::size_t total = 0; total < kLingerBytes;) {
        const std::size_t read = co_await transport_.ReadSomeAsync(discard);
        if (read == 0) break;
        total += read;
      }
    }
  } catch (const std::exception&) {
    // The peer is gone or too slow; closing is all that is left.
  }
  core_->Deadlines().ClearAll();
  transport_.Close();
}

asio::awaitable<void> Http1Connection::RunAsync() {
  bool first = true;
  bool linger = false;
  try {
    for (;;) {
      // Leftover bytes in the buffer are a pipelined request and go straight to parsing without
      // waiting.
      if (buffer_.Empty()) {
        buffer_.ReleaseIfEmpty();
        // This check before each idle wait pairs with OnServerStopping, which aborts only while
        // idle_ is set.
        if (core_->ServerStopping()) break;
        if (!first) {
          core_->SetPhaseReason(AbortReason::KeepAliveTimeout);
          core_->Deadlines().Set(DeadlineKind::Phase,
                                 Clock::now() + server_.limits.keep_alive_timeout);
        }
        idle_ = true;
        co_await transport_.WaitReadableAsync();
        idle_ = false;
        // The wait also ends when an abort resets the transport, not only when data arrives.
        if (!transport_.IsOpen()) break;
      }
      if (!first) {
        core_->SetPhaseReason(AbortReason::HeadersTimeout);
        core_->Deadlines().Set(DeadlineKind::Phase,
                               Clock::now() + server_.limits.request_headers_timeout);
      }
      first = false;

      Http1Exchange exchange(*this);
      const int head = co_await exchange.ReadHeadAsync();
      // The client closed before sending a head, so there is nothing to answer.
      if (head == Http1Exchange::kConnectionClosed) break;
      // Any other value is an error status. It is sent before closing, and lingering keeps the
      // client's unread request bytes from turning the close into a reset that destroys the
      // answer.
      if (head != Http1Exchange::kHeadReady) {
        core_->Deadlines().Clear(DeadlineKind::Phase);
        co_await SendErrorAsync(head);
        linger = true;
        break;
      }
      // From here on, only the rate deadlines bound the body and the response.
      core_->Deadlines().Clear(DeadlineKind::Phase);
      ResetRates();

      co_await InvokeApplicationAsync(server_.application, exchange, server_.logger);
      co_await exchange.FinishAsync();
      // Returns without CloseAsync, so the transport stays open for the upgraded stream.
      if (exchange.Upgraded()) co_return;  // the upgraded stream owns the connection now
      if (!exchange.KeepAlive() || !transport_.IsOpen()) {
        // Lingering is needed only when request input is still unread.
        linger = exchange.LeftUnreadInput() || !buffer_.Empty();
        break;
      }
    }
  } catch (const std::exception& e) {
    // Keeps the reason of an earlier abort, for example a passed deadline that made the I/O throw.
    if (!core_->IsAborted()) core_->Abort(AbortReason::Failed);
    server_.logger.LogDebug(e, "Connection {ConnectionId} failed.", info_.id);
  }
  // Failures were already logged above, and a stopping server is expected, so only other abort
  // reasons are reported.
  if (core_->IsAborted() && core_->Reason() != AbortReason::Failed &&
      core_->Reason() != AbortReason::ServerStopped) {
    server_.logger.LogDebug("Connection {ConnectionId} closed: {Reason}.", info_.id,
                            Describe(core_->Reason()));
  }
  co_await CloseAsync(linger);
}

}  // namespace tallwick::platform::http::http1
