#pragma once

// The server side of one HTTP/2 connection: an nghttp2 server session driven over a ByteTransport
// by a read loop (bytes into nghttp2_session_mem_recv), a write loop (nghttp2_session_mem_send
// output gathered into batches, one transport write each), a ticker (data rates, idle and header
// time-outs) and a watcher of the server's stopping signal. Every stream's handler runs as its
// own coroutine. All of it runs on the transport's executor; nothing is locked.
//
// Ending: a protocol error from the client, an idle time-out or the server stopping make nghttp2
// queue a GOAWAY; once it is written and no stream is active, the connection drains what the
// client still sends for a short while and closes. Closing aborts every stream still running, and
// RunAsync returns only after every handler has returned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/async_event.h"
#include "platform/async/cancellation.h"
#include "platform/http/common/nghttp2_handles.h"
#include "platform/http/server/connection_info.h"
#include "platform/http/server/http2/server_stream.h"
#include "platform/http/server/http2/token_bucket.h"
#include "platform/http/server/server_connection_context.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::http2 {

class ServerSession {
 public:
  using Clock = std::chrono::steady_clock;

  ServerSession(std::shared_ptr<ByteTransport> transport, ConnectionInfo info,
                const ServerConnectionContext& server);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Serves the connection until it has ended and every handler has returned. Cancelling the
  // awaiting coroutine closes the connection at once (it still waits for the handlers).
  boost::asio::awaitable<void> RunAsync();

  // ---- for the streams ----
  nghttp2_session* Native() const noexcept { return session_.get(); }
  const ServerLimits& Limits() const noexcept { return server_.limits; }
  const ConnectionInfo& Info() const noexcept { return info_; }
  const boost::asio::any_io_executor& Executor() const noexcept { return executor_; }
  // Something was submitted to nghttp2: the write loop should run.
  void WakeWriter() noexcept { write_needed_.Set(); }

 private:
  struct Callbacks;  // the nghttp2 callbacks (server_session_callbacks.cpp)
  friend struct Callbacks;

  void Initialize();
  // Runs one of the connection's own tasks; its failure, or its end when `closes_when_done`,
  // closes the connection.
  boost::asio::awaitable<void> RunTaskAsync(boost::asio::awaitable<void> task,
                                            bool closes_when_done);
  void Spawn(boost::asio::awaitable<void> task, bool closes_when_done);
  boost::asio::awaitable<void> ReadLoopAsync();
  boost::asio::awaitable<void> WriteLoopAsync();
  boost::asio::awaitable<void> TickLoopAsync();
  boost::asio::awaitable<void> WatchStoppingAsync();
  boost::asio::awaitable<void> RunHandlerAsync(ServerStream& stream);

  ServerStream* Find(std::int32_t stream_id) noexcept;
  // Runs what nghttp2 callbacks recorded during the last nghttp2 call: stream closures, answers
  // without a handler, handler starts.
  void ProcessStreamEvents();
  void EraseIfFinished(std::int32_t stream_id);
  void CheckTimers(Clock::time_point now);
  Clock::time_point NextCheck(Clock::time_point now) const noexcept;
  void WakeTicker() noexcept;
  // GOAWAY(NO_ERROR, last processed stream): no new streams, the open ones finish.
  void BeginGracefulShutdown();
  // GOAWAY with the error, then close once it is written.
  void TerminateWith(std::uint32_t error_code) noexcept;
  // Both directions are done: drain the client's remaining bytes briefly, then close.
  void BeginDraining();
  // Closes the transport and aborts every stream. Idempotent.
  void Close() noexcept;

  const std::shared_ptr<ByteTransport> transport_;
  const ConnectionInfo info_;
  const ServerConnectionContext& server_;
  const boost::asio::any_io_executor executor_;
  const Clock::duration tick_interval_;

  // Declared before the session: nghttp2_session_del runs first and calls nothing back.
  std::unordered_map<std::int32_t, std::unique_ptr<ServerStream>> streams_;
  Nghttp2SessionPtr session_;

  // Recorded inside nghttp2 callbacks, handled after the call returned.
  std::vector<std::int32_t> started_requests_;
  std::vector<std::pair<std::int32_t, int>> direct_answers_;
  std::vector<std::int32_t> closed_streams_;

  TaskTracker tasks_;
  AsyncEvent write_needed_;
  boost::asio::steady_timer tick_timer_;
  bool ticker_sleeping_long_ = false;
  async::CancellationSource lifetime_;

  bool closed_ = false;
  bool draining_ = false;
  bool input_failed_ = false;  // nghttp2 refused the input: nothing more is fed to it
  bool goaway_submitted_ = false;
  bool terminating_ = false;  // a GOAWAY ending the connection at once has been queued
  bool any_request_ = false;
  Clock::time_point idle_since_;
  Clock::time_point draining_since_{};
  std::optional<Clock::time_point> header_block_since_;
  std::int32_t header_block_stream_ = 0;
  TokenBucket peer_resets_;
  std::size_t empty_data_frames_ = 0;
};

}  // namespace tallwick::platform::http::http2
