#pragma once

// One HTTP/2 connection (TLS with ALPN "h2", or prior knowledge on a plain listener): an nghttp2
// server session driven over the connection's transport by the shared session core (its read
// and write loops). Every stream is one request, run through `server.application` as its own
// coroutine, concurrently with the others. All of it runs on the connection's executor; nothing
// is locked.
//
// Time-outs, data rates and stopping come from the connection's shared machinery, as for
// HTTP/1.1 (ConnectionCore: the thread's deadline wheel and connection registry):
// - the phase deadline: the request-headers time-out until the first request has arrived, a
//   header block that stalls (GOAWAY, closed at once), the keep-alive time-out while no stream
//   is open (GOAWAY(NO_ERROR), then closed), and the drain after the last frame;
// - the read deadline is the periodic check of the streams' minimum data rates while streams are
//   open (a stream too slow is reset with RST_STREAM CANCEL);
// - the write deadline bounds each batch written at the minimum response rate (a client that
//   does not read has the connection reset);
// - a stopping server: GOAWAY(NO_ERROR) naming the last stream taken; the open streams finish,
//   then the connection closes. Once the stop's grace is over, the connection is reset.
//
// Ending: a protocol error from the client, a time-out or the server stopping make nghttp2 queue
// a GOAWAY; once it is written and no stream is active, the connection drains what the client
// still sends for a short while and closes. Abusive patterns (rapid resets, floods) end it with
// GOAWAY ENHANCE_YOUR_CALM. Closing aborts every stream still running, and ServeAsync returns
// only after every handler has returned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/async_event.h"
#include "platform/http/common/http2/session_core.h"
#include "platform/http/server/connection_core.h"
#include "platform/http/server/connection_info.h"
#include "platform/http/server/http2/server_stream.h"
#include "platform/http/server/http2/token_bucket.h"
#include "platform/http/server/server_connection_context.h"

namespace tallwick::platform::http::http2 {

class Http2Connection final : private ConnectionProtocol, private Http2SessionEvents {
 public:
  using Clock = std::chrono::steady_clock;

  // Serves the connection until it has ended and every handler has returned; the transport is
  // closed by then. Must be awaited on the connection's executor; `server` must outlive it.
  // Cancelling the awaiting coroutine closes the connection at once (it still waits for the
  // handlers).
  static boost::asio::awaitable<void> ServeAsync(std::shared_ptr<ConnectionCore> core,
                                                 ConnectionInfo info,
                                                 const ServerConnectionContext& server);

  Http2Connection(ConnectionCore& core, ConnectionInfo info, const ServerConnectionContext& server);
  ~Http2Connection() override;
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // ---- for the streams ----
  Http2SessionCore& Session() noexcept { return session_; }
  nghttp2_session* Native() const noexcept { return session_.Native(); }
  const ServerLimits& Limits() const noexcept { return server_.limits; }
  const ConnectionInfo& Info() const noexcept { return info_; }
  const boost::asio::any_io_executor& Executor() const noexcept { return executor_; }
  // Something was submitted to nghttp2: the write loop should run.
  void WakeWriter() noexcept { session_.WakeWriter(); }

 private:
  boost::asio::awaitable<void> RunAsync();
  // Starts the nghttp2 session (http2_connection_callbacks.cpp).
  void Initialize();
  // Runs one of the connection's own tasks; its failure, or its end when `closes_when_done`,
  // closes the connection.
  boost::asio::awaitable<void> RunTaskAsync(boost::asio::awaitable<void> task,
                                            bool closes_when_done);
  void Spawn(boost::asio::awaitable<void> task, bool closes_when_done);
  boost::asio::awaitable<void> RunHandlerAsync(ServerStream& stream);

  // Http2SessionEvents: nghttp2's callbacks (http2_connection_callbacks.cpp) and the loops' turns.
  int OnBeginFrame(const nghttp2_frame_hd& header) override;
  int OnBeginHeaders(const nghttp2_frame& frame) override;
  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) override;
  int OnFrameRecv(const nghttp2_frame& frame) override;
  bool OnDataChunk(std::int32_t stream_id, std::span<const char> data) override;
  int OnFrameSend(const nghttp2_frame& frame) override;
  int OnFrameNotSend(const nghttp2_frame& frame, int error) override;
  int OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) override;
  void ProcessEvents() override { ProcessStreamEvents(); }
  bool OnInputFailed(ssize_t error) override;
  bool OnSessionDone() override;
  void OnWriteStarting(std::size_t bytes) override;
  void OnWriteFinished() noexcept override;

  // ConnectionProtocol: the shared machinery's signals.
  void OnServerStopping() noexcept override;
  bool OnDeadlinePassed(DeadlineKind kind) noexcept override;

  ServerStream* Find(std::int32_t stream_id) noexcept;
  // Runs what nghttp2 callbacks recorded during the last nghttp2 call: stream closures, answers
  // without a handler, handler starts.
  void ProcessStreamEvents();
  void EraseIfFinished(std::int32_t stream_id);
  // Acts on the phase deadline that passed: drain over, header block stalled, idle too long.
  void OnPhaseDeadline(Clock::time_point now) noexcept;
  // Sets the phase deadline for the connection's state (and the streams' rate check while
  // streams are open). Called whenever that state changes.
  void UpdateDeadlines() noexcept;
  // How long a connection with no stream open may stay so (shorter before the first request).
  Clock::duration IdleLimit() const noexcept;
  // How long the client's last bytes are drained after ours.
  Clock::duration DrainTime() const noexcept;
  // GOAWAY(NO_ERROR, last processed stream): no new streams, the open ones finish.
  void BeginGracefulShutdown();
  // GOAWAY with the error, then close once it is written.
  void TerminateWith(std::uint32_t error_code) noexcept;
  // Both directions are done: drain the client's remaining bytes briefly, then close.
  void BeginDraining();
  // Closes the transport and aborts every stream. Idempotent.
  void Close() noexcept;

  ConnectionCore& core_;
  ServerTransport& transport_;
  const ConnectionInfo info_;
  const ServerConnectionContext& server_;
  const boost::asio::any_io_executor executor_;
  const Clock::duration rate_check_interval_;

  // Declared before the session: nghttp2_session_del runs first and calls nothing back.
  std::unordered_map<std::int32_t, std::unique_ptr<ServerStream>> streams_;
  Http2SessionCore session_;

  // Recorded inside nghttp2 callbacks, handled after the call returned.
  std::vector<std::int32_t> started_requests_;
  std::vector<std::pair<std::int32_t, int>> direct_answers_;
  std::vector<std::int32_t> closed_streams_;

  async::TaskTracker tasks_;

  bool draining_ = false;
  bool goaway_submitted_ = false;
  bool terminating_ = false;  // a GOAWAY ending the connection at once has been queued
  bool any_request_ = false;
  bool rate_check_pending_ = false;
  Clock::time_point idle_since_;
  Clock::time_point draining_since_{};
  std::optional<Clock::time_point> header_block_since_;
  std::int32_t header_block_stream_ = 0;
  TokenBucket peer_resets_;
  std::size_t empty_data_frames_ = 0;
};

}  // namespace tallwick::platform::http::http2
