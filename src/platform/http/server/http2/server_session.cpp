/*
 * Runs one HTTP/2 server connection over a ByteTransport as four coroutines counted in tasks_. A
 * read loop feeds bytes to nghttp2, a write loop collects nghttp2's output into batches written
 * under a time-out, a tick loop checks data rates, stalled header blocks, idleness and the drain,
 * and a watcher starts a graceful shutdown when the server stops. nghttp2 callbacks only queue
 * stream ids. ProcessStreamEvents acts on them after each mem_recv and mem_send and spawns one
 * handler coroutine per accepted request. RunAsync returns once every task and handler has
 * finished.
 */
#include "platform/http/server/http2/server_session.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "platform/async/awaitable_cancellation.h"
#include "platform/http/server/application_invoker.h"
#include "platform/http/server/http2/session_tuning.h"

namespace tallwick::platform::http::http2 {
namespace {

using Clock = ServerSession::Clock;

// For example, if the shortest of the four limits is 5 s, a tick comes every 1.25 s, clamped
// between kMinTickInterval and kMaxTickInterval.
Clock::duration TickInterval(const ServerLimits& limits) {
  const Clock::duration shortest = std::min({Clock::duration(limits.min_request_body_grace),
                                             Clock::duration(limits.min_response_grace),
                                             Clock::duration(limits.keep_alive_timeout),
                                             Clock::duration(limits.request_headers_timeout)});
  return std::clamp(shortest / 4, Clock::duration(kMinTickInterval),
                    Clock::duration(kMaxTickInterval));
}

}  // namespace

ServerSession::ServerSession(std::shared_ptr<ByteTransport> transport, ConnectionInfo info,
                             const ServerConnectionContext& server)
    : transport_(std::move(transport)),
      info_(std::move(info)),
      server_(server),
      executor_(transport_->Executor()),
      tick_interval_(TickInterval(server.limits)),
      tasks_(executor_),
      write_needed_(executor_),
      tick_timer_(executor_),
      idle_since_(Clock::now()),
      peer_resets_(ResetBurst(server.limits), ResetsPerSecond(server.limits), Clock::now()) {}

ServerSession::~ServerSession() = default;

boost::asio::awaitable<void> ServerSession::RunAsync() {
  // The three loops close the connection when any of them ends; the stop watcher does not. The
  // first WakeWriter makes the write loop make a pass over nghttp2's output without waiting for
  // any input.
  Initialize();
  Spawn(ReadLoopAsync(), true);
  Spawn(WriteLoopAsync(), true);
  Spawn(TickLoopAsync(), true);
  Spawn(WatchStoppingAsync(), false);
  WakeWriter();

  // A system_error from the wait is taken as cancellation of the caller. Resetting the
  // cancellation state lets the following waits run, so handlers still referencing this session
  // finish first.
  while (tasks_.Running() > 0) {
    bool cancelled = false;
    try {
      co_await tasks_.WaitIdleAsync();
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) {
      // The caller gave up on the connection: close it, and still wait for the handlers, which
      // reference this session.
      Close();
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
}

void ServerSession::Spawn(boost::asio::awaitable<void> task, bool closes_when_done) {
  // The task is counted before it is spawned, so Running() cannot reach zero between the spawn and
  // the task's start.
  tasks_.Started();
  boost::asio::co_spawn(executor_, RunTaskAsync(std::move(task), closes_when_done),
                        boost::asio::detached);
}

boost::asio::awaitable<void> ServerSession::RunTaskAsync(boost::asio::awaitable<void> task,
                                                         bool closes_when_done) {
  bool failed = false;
  try {
    co_await std::move(task);
  } catch (...) {
    // A transport error, a write time-out or a failure of our own: the connection is over.
    failed = true;
  }
  // Close runs before Finished, so by the time RunAsync sees no task left, the connection is
  // closed.
  if (failed || closes_when_done) Close();
  tasks_.Finished();
}

boost::asio::awaitable<void> ServerSession::ReadLoopAsync() {
  std::vector<char> buffer(kReadBufferBytes);
  while (!closed_) {
    const std::size_t n = co_await transport_->ReadSomeAsync(buffer);
    // A read of zero bytes means the peer closed its side.
    if (n == 0 || closed_) break;
    // Once nghttp2 wants nothing more (GOAWAY exchanged and no stream active), or the input
    // failed, the rest is drained unread so that closing does not reset the connection under
    // our last frames.
    if (input_failed_ || draining_ || nghttp2_session_want_read(session_.get()) == 0) continue;
    const ssize_t rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
    // Events are processed even when mem_recv failed, so that streams closed or started by the
    // frames parsed before the error are still handled.
    ProcessStreamEvents();
    if (rv < 0) {
      input_failed_ = true;
      // Not HTTP/2 at all, or a flood of frames asking for answers the client does not read:
      // nothing more is said.
      if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC || rv == NGHTTP2_ERR_FLOODED) break;
      TerminateWith(rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM
                                                             : NGHTTP2_INTERNAL_ERROR);
    }
    // Received frames may leave nghttp2 with frames to send back, so the writer is woken after
    // every read.
    WakeWriter();
  }
}

boost::asio::awaitable<void> ServerSession::WriteLoopAsync() {
  std::vector<char> batch;
  while (!closed_) {
    batch.clear();
    // One chunk may carry the batch past kWriteBatchBytes; the limit only stops further chunks
    // from being gathered.
    while (batch.size() < kWriteBatchBytes) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) throw std::runtime_error("nghttp2_session_mem_send failed");
      if (n == 0) break;
      const char* bytes = reinterpret_cast<const char*>(data);
      batch.insert(batch.end(), bytes, bytes + n);
    }
    // mem_send can also trigger stream callbacks, so the recorded events are handled before
    // waiting or writing.
    ProcessStreamEvents();
    if (batch.empty()) {
      // Draining begins once nghttp2 has nothing to write and nothing to read (or the input has
      // failed). The draining_ flag keeps this to a single pass.
      if (!draining_ && nghttp2_session_want_write(session_.get()) == 0 &&
          (input_failed_ || nghttp2_session_want_read(session_.get()) == 0)) {
        // Nothing more to say or hear: end our side, then drain the client's until it closes.
        BeginDraining();
        co_await transport_->ShutdownSendAsync();
      }
      // A large buffer is released while the connection idles instead of being held until the next
      // write.
      if (batch.capacity() > kIdleWriteBufferBytes) std::vector<char>().swap(batch);
      // Woken by WakeWriter, or by Close, which sets the event so the loop can see closed_.
      co_await write_needed_.WaitAsync();
      continue;
    }
    const ServerLimits& limits = server_.limits;
    // Without a minimum rate, a batch gets the keep-alive time-out. With one, it gets the longer
    // of the grace and the size divided by the rate: 500000 bytes at 50000 bytes/s gives 10 s
    // against a 3 s grace, so 10 s.
    Clock::duration timeout = limits.keep_alive_timeout;
    if (limits.min_response_bytes_per_second > 0) {
      const auto at_minimum_rate =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              static_cast<double>(batch.size()) / limits.min_response_bytes_per_second));
      timeout = std::max<Clock::duration>(limits.min_response_grace, at_minimum_rate);
    }
    // A time-out or write error throws, and RunTaskAsync then closes the connection.
    co_await async::WithTimeout(transport_->WriteAsync(std::span<const char>(batch)), timeout);
  }
}

boost::asio::awaitable<void> ServerSession::TickLoopAsync() {
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    CheckTimers(now);
    if (closed_) break;
    const Clock::time_point next = NextCheck(now);
    // Only a sleep longer than one tick is marked, so WakeTicker interrupts just those; a shorter
    // sleep re-evaluates soon anyway.
    ticker_sleeping_long_ = next - now > tick_interval_;
    tick_timer_.expires_at(next);
    // Cancelled by WakeTicker or Close; either way the loop re-evaluates.
    co_await tick_timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    ticker_sleeping_long_ = false;
  }
}

boost::asio::awaitable<void> ServerSession::WatchStoppingAsync() {
  // The watch ends either when the server stops or when Close cancels lifetime_; in the second
  // case no GOAWAY is sent.
  async::CancellationSource stopping_or_closed{server_.stopping, lifetime_.Token()};
  co_await async::WaitForCancellationAsync(stopping_or_closed.Token());
  if (!closed_) BeginGracefulShutdown();
}

boost::asio::awaitable<void> ServerSession::RunHandlerAsync(ServerStream& stream) {
  std::exception_ptr failure;
  try {
    // The server's error policy, shared with HTTP/1.1: failures logged, 500 or a reset.
    co_await InvokeApplicationAsync(server_.application, stream, server_.logger);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::int32_t id = stream.Id();
  // The handler's exception goes to the stream, and Finished balances the Started made when the
  // handler was spawned.
  stream.OnHandlerFinished(failure);
  EraseIfFinished(id);
  tasks_.Finished();
}

ServerStream* ServerSession::Find(std::int32_t stream_id) noexcept {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void ServerSession::ProcessStreamEvents() {
  // Closures run first, so a stream the client reset within the same read is already closed when
  // the start step reaches it. Each queue is swapped into a local, so anything recorded while it
  // is walked waits for the next call.
  if (!closed_streams_.empty()) {
    std::vector<std::int32_t> closed;
    closed.swap(closed_streams_);
    for (const std::int32_t id : closed) {
      if (ServerStream* stream = Find(id)) stream->NotifyClosed();
      EraseIfFinished(id);
    }
  }
  if (!direct_answers_.empty()) {
    std::vector<std::pair<std::int32_t, int>> answers;
    answers.swap(direct_answers_);
    for (const auto& [id, status] : answers) {
      if (ServerStream* stream = Find(id)) stream->RespondWithoutHandler(status);
    }
  }
  if (!started_requests_.empty()) {
    std::vector<std::int32_t> started;
    started.swap(started_requests_);
    for (const std::int32_t id : started) {
      ServerStream* stream = Find(id);
      // After Close, no handler is started.
      if (stream == nullptr || closed_) continue;
      if (!stream->CanStartHandler() || terminating_) {
        // Reset by the client within the same read (the rapid-reset pattern), or the connection
        // is being torn down: nothing to run.
        stream->MarkRejected();
        EraseIfFinished(id);
        continue;
      }
      stream->OnHandlerStarted();
      tasks_.Started();
      boost::asio::co_spawn(executor_, RunHandlerAsync(*stream), boost::asio::detached);
    }
  }
}

void ServerSession::EraseIfFinished(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end() || !it->second->Finished()) return;
  streams_.erase(it);
  // idle_since_ is reset only when the last stream leaves.
  if (streams_.empty()) idle_since_ = Clock::now();
}

void ServerSession::CheckTimers(Clock::time_point now) {
  const ServerLimits& limits = server_.limits;
  if (draining_) {
    // The drain lasts the shorter of kLingerTime and the keep-alive time-out.
    if (now - draining_since_ >=
        std::min<Clock::duration>(kLingerTime, limits.keep_alive_timeout)) {
      Close();
    }
    return;
  }
  if (!streams_.empty()) {
    // The ids are copied and each one looked up again, so a stream erased during the pass is
    // skipped rather than breaking the iteration.
    std::vector<std::int32_t> ids;
    ids.reserve(streams_.size());
    for (const auto& [id, stream] : streams_)
      ids.push_back(id);
    for (const std::int32_t id : ids) {
      if (ServerStream* stream = Find(id)) stream->CheckDataRates(now);
    }
  }
  // A header block stalled past the request-headers time-out ends the connection.
  if (header_block_since_ && now - *header_block_since_ >= limits.request_headers_timeout) {
    TerminateWith(NGHTTP2_NO_ERROR);
    return;
  }
  // Before the first request, the idle limit is the smaller of the two time-outs: with 120 s
  // keep-alive and 30 s headers, 30 s until a request arrives, then 120 s.
  const Clock::duration idle_limit =
      any_request_
          ? Clock::duration(limits.keep_alive_timeout)
          : std::min<Clock::duration>(limits.keep_alive_timeout, limits.request_headers_timeout);
  if (streams_.empty() && now - idle_since_ >= idle_limit) BeginGracefulShutdown();
}

Clock::time_point ServerSession::NextCheck(Clock::time_point now) const noexcept {
  const ServerLimits& limits = server_.limits;
  if (draining_) {
    return draining_since_ + std::min<Clock::duration>(kLingerTime, limits.keep_alive_timeout);
  }
  // This must mirror CheckTimers. Open streams, a pending header block or a sent GOAWAY need
  // regular ticks; otherwise the loop sleeps exactly until the idle limit.
  if (!streams_.empty() || header_block_since_ || goaway_submitted_) return now + tick_interval_;
  const Clock::duration idle_limit =
      any_request_
          ? Clock::duration(limits.keep_alive_timeout)
          : std::min<Clock::duration>(limits.keep_alive_timeout, limits.request_headers_timeout);
  return idle_since_ + idle_limit;
}

void ServerSession::WakeTicker() noexcept {
  if (ticker_sleeping_long_) {
    ticker_sleeping_long_ = false;
    tick_timer_.cancel();
  }
}

void ServerSession::BeginGracefulShutdown() {
  if (goaway_submitted_ || closed_) return;
  goaway_submitted_ = true;
  // The last stream id nghttp2 processed tells the client which requests will still be answered.
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  WakeWriter();
  WakeTicker();
}

void ServerSession::TerminateWith(std::uint32_t error_code) noexcept {
  // This is a no-op after Close or a previous termination, so only the first error code is logged
  // and sent.
  if (closed_ || terminating_) return;
  goaway_submitted_ = true;
  terminating_ = true;
  server_.logger.LogDebug("HTTP/2 connection {ConnectionId} from {RemoteAddress} ends: {Reason}.",
                          info_.id, info_.remote_address, nghttp2_http2_strerror(error_code));
  // nghttp2 queues a GOAWAY with that code; once it is written, the write loop finds nothing left
  // to do and begins draining.
  nghttp2_session_terminate_session(session_.get(), error_code);
  WakeWriter();
  WakeTicker();
}

void ServerSession::BeginDraining() {
  if (draining_ || closed_) return;
  draining_ = true;
  draining_since_ = Clock::now();
  WakeTicker();
}

void ServerSession::Close() noexcept {
  if (closed_) return;
  closed_ = true;
  // Closing the transport and cancelling the timer ends the read and tick loops, and setting
  // write_needed_ lets the write loop see closed_.
  transport_->Close();
  tick_timer_.cancel();
  write_needed_.Set();
  std::vector<std::int32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, stream] : streams_)
    ids.push_back(id);
  for (const std::int32_t id : ids) {
    if (ServerStream* stream = Find(id)) stream->OnConnectionEnded();
  }
  // Streams whose handlers are still running stay in the map until those handlers return and erase
  // them.
  for (const std::int32_t id : ids)
    EraseIfFinished(id);
  try {
    // Cancelling lifetime_ ends the stop watcher.
    lifetime_.Cancel();
  } catch (...) {
    // Only our own callbacks are registered; nothing to report.
  }
}

}  // namespace tallwick::platform::http::http2
