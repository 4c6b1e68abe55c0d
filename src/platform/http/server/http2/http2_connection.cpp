#include "platform/http/server/http2/http2_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <new>
#include <stdexcept>

#include "platform/http/server/application_invoker.h"
#include "platform/http/server/http2/session_tuning.h"

namespace tallwick::platform::http::http2 {
namespace {

using Clock = Http2Connection::Clock;

// The streams' data rates are checked at a quarter of the shortest limit.
Clock::duration RateCheckInterval(const ServerLimits& limits) {
  const Clock::duration shortest = std::min({Clock::duration(limits.min_request_body_grace),
                                             Clock::duration(limits.min_response_grace),
                                             Clock::duration(limits.keep_alive_timeout),
                                             Clock::duration(limits.request_headers_timeout)});
  return std::clamp(shortest / 4, Clock::duration(kMinTickInterval),
                    Clock::duration(kMaxTickInterval));
}

}  // namespace

boost::asio::awaitable<void> Http2Connection::ServeAsync(std::shared_ptr<ConnectionCore> core,
                                                         ConnectionInfo info,
                                                         const ServerConnectionContext& server) {
  Http2Connection connection(*core, std::move(info), server);
  co_await connection.RunAsync();
}

Http2Connection::Http2Connection(ConnectionCore& core, ConnectionInfo info,
                                 const ServerConnectionContext& server)
    : core_(core),
      transport_(core.Transport()),
      info_(std::move(info)),
      server_(server),
      executor_(transport_.Executor()),
      rate_check_interval_(RateCheckInterval(server.limits)),
      session_(transport_, *this),
      tasks_(executor_),
      idle_since_(Clock::now()),
      peer_resets_(ResetBurst(server.limits), ResetsPerSecond(server.limits), Clock::now()) {
  core_.SetProtocol(this);
}

Http2Connection::~Http2Connection() {
  core_.SetProtocol(nullptr);
  core_.Deadlines().ClearAll();
}

boost::asio::awaitable<void> Http2Connection::RunAsync() {
  Initialize();
  Spawn(session_.ReadLoopAsync(), true);
  Spawn(session_.WriteLoopAsync(), true);
  UpdateDeadlines();
  // A server that began stopping during the TLS handshake still says GOAWAY first.
  if (core_.ServerStopping()) BeginGracefulShutdown();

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

void Http2Connection::Spawn(boost::asio::awaitable<void> task, bool closes_when_done) {
  tasks_.Started();
  boost::asio::co_spawn(executor_, RunTaskAsync(std::move(task), closes_when_done),
                        boost::asio::detached);
}

boost::asio::awaitable<void> Http2Connection::RunTaskAsync(boost::asio::awaitable<void> task,
                                                           bool closes_when_done) {
  bool failed = false;
  try {
    co_await std::move(task);
  } catch (...) {
    // A transport error, a write time-out or a failure of our own: the connection is over.
    failed = true;
  }
  if (failed || closes_when_done) Close();
  tasks_.Finished();
}

bool Http2Connection::OnInputFailed(ssize_t error) {
  // Not HTTP/2 at all, or a flood of frames asking for answers the client does not read: nothing
  // more is said.
  if (error == NGHTTP2_ERR_BAD_CLIENT_MAGIC || error == NGHTTP2_ERR_FLOODED) return false;
  TerminateWith(error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM
                                                            : NGHTTP2_INTERNAL_ERROR);
  return true;
}

bool Http2Connection::OnSessionDone() {
  // Nothing more to say or hear: our side ends, then the client's is drained until it closes.
  BeginDraining();
  return true;
}

void Http2Connection::OnWriteStarting(std::size_t bytes) {
  const ServerLimits& limits = server_.limits;
  Clock::duration timeout = limits.keep_alive_timeout;
  if (limits.min_response_bytes_per_second > 0) {
    const auto at_minimum_rate =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes) / limits.min_response_bytes_per_second));
    timeout = std::max<Clock::duration>(limits.min_response_grace, at_minimum_rate);
  }
  // Past the deadline the core resets the connection and the write fails.
  core_.Deadlines().Set(DeadlineKind::Write, Clock::now() + timeout);
}

void Http2Connection::OnWriteFinished() noexcept {
  core_.Deadlines().Clear(DeadlineKind::Write);
}

void Http2Connection::OnServerStopping() noexcept {
  if (!session_.IsClosed()) BeginGracefulShutdown();
}

bool Http2Connection::OnDeadlinePassed(DeadlineKind kind) noexcept {
  const Clock::time_point now = Clock::now();
  switch (kind) {
    case DeadlineKind::Phase:
      OnPhaseDeadline(now);
      break;
    case DeadlineKind::Read: {
      // The streams' data rates; a stream too slow is reset, the others go on.
      rate_check_pending_ = false;
      try {
        std::vector<std::int32_t> ids;
        ids.reserve(streams_.size());
        for (const auto& [id, stream] : streams_)
          ids.push_back(id);
        for (const std::int32_t id : ids) {
          if (ServerStream* stream = Find(id)) stream->CheckDataRates(now);
        }
      } catch (const std::bad_alloc&) {
        // Out of memory with streams to police: the connection goes.
        Close();
      }
      WakeWriter();
      break;
    }
    case DeadlineKind::Write:
      // The client does not read what it asked for: the core resets the connection.
      return false;
  }
  UpdateDeadlines();
  return true;
}

boost::asio::awaitable<void> Http2Connection::RunHandlerAsync(ServerStream& stream) {
  std::exception_ptr failure;
  try {
    // The server's error policy, shared with HTTP/1.1: failures logged, 500 or a reset.
    co_await InvokeApplicationAsync(server_.application, stream, server_.logger);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::int32_t id = stream.Id();
  stream.OnHandlerFinished(failure);
  EraseIfFinished(id);
  tasks_.Finished();
}

ServerStream* Http2Connection::Find(std::int32_t stream_id) noexcept {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::ProcessStreamEvents() {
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
      if (stream == nullptr || session_.IsClosed()) continue;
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

void Http2Connection::EraseIfFinished(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end() || !it->second->Finished()) return;
  streams_.erase(it);
  if (streams_.empty()) {
    idle_since_ = Clock::now();
    UpdateDeadlines();
  }
}

Clock::duration Http2Connection::DrainTime() const noexcept {
  return std::min<Clock::duration>(kLingerTime, server_.limits.keep_alive_timeout);
}

Clock::duration Http2Connection::IdleLimit() const noexcept {
  const ServerLimits& limits = server_.limits;
  // Before the first request, an idle connection is one whose request headers have not come.
  return any_request_
             ? Clock::duration(limits.keep_alive_timeout)
             : std::min<Clock::duration>(limits.keep_alive_timeout, limits.request_headers_timeout);
}

void Http2Connection::OnPhaseDeadline(Clock::time_point now) noexcept {
  const ServerLimits& limits = server_.limits;
  if (session_.IsClosed()) return;
  if (draining_) {
    if (now - draining_since_ >= DrainTime()) Close();
    return;
  }
  if (header_block_since_ && now - *header_block_since_ >= limits.request_headers_timeout) {
    TerminateWith(NGHTTP2_NO_ERROR);
    return;
  }
  if (streams_.empty() && now - idle_since_ >= IdleLimit()) BeginGracefulShutdown();
}

void Http2Connection::UpdateDeadlines() noexcept {
  if (session_.IsClosed()) return;
  DeadlineWatchdog& deadlines = core_.Deadlines();
  try {
    if (draining_) {
      deadlines.Set(DeadlineKind::Phase, draining_since_ + DrainTime());
    } else if (header_block_since_) {
      deadlines.Set(DeadlineKind::Phase,
                    *header_block_since_ + server_.limits.request_headers_timeout);
    } else if (streams_.empty() && !goaway_submitted_) {
      deadlines.Set(DeadlineKind::Phase, idle_since_ + IdleLimit());
    } else {
      deadlines.Clear(DeadlineKind::Phase);
    }
    // A pending check stays where it is, so that no stream of events can put it off.
    if (streams_.empty() || draining_) {
      deadlines.Clear(DeadlineKind::Read);
      rate_check_pending_ = false;
    } else if (!rate_check_pending_) {
      deadlines.Set(DeadlineKind::Read, Clock::now() + rate_check_interval_);
      rate_check_pending_ = true;
    }
  } catch (...) {
    // Scheduling on the wheel does not allocate.
  }
}

void Http2Connection::BeginGracefulShutdown() {
  if (goaway_submitted_ || session_.IsClosed()) return;
  goaway_submitted_ = true;
  session_.SubmitGoaway();
  UpdateDeadlines();
}

void Http2Connection::TerminateWith(std::uint32_t error_code) noexcept {
  if (session_.IsClosed() || terminating_) return;
  goaway_submitted_ = true;
  terminating_ = true;
  server_.logger.LogDebug("HTTP/2 connection {ConnectionId} from {RemoteAddress} ends: {Reason}.",
                          info_.id, info_.remote_address, nghttp2_http2_strerror(error_code));
  nghttp2_session_terminate_session(session_.Native(), error_code);
  WakeWriter();
  UpdateDeadlines();
}

void Http2Connection::BeginDraining() {
  if (draining_ || session_.IsClosed()) return;
  draining_ = true;
  session_.StopInput();
  draining_since_ = Clock::now();
  UpdateDeadlines();
}

void Http2Connection::Close() noexcept {
  if (!session_.Close()) return;
  core_.Deadlines().ClearAll();
  std::vector<std::int32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, stream] : streams_)
    ids.push_back(id);
  for (const std::int32_t id : ids) {
    if (ServerStream* stream = Find(id)) stream->OnConnectionEnded();
  }
  for (const std::int32_t id : ids)
    EraseIfFinished(id);
}

}  // namespace tallwick::platform::http::http2
