#pragma once

// The part of an HTTP/2 connection that is the same on both sides: the nghttp2 session, its
// callbacks, and the two loops that drive it over a ByteTransport. The read loop feeds what the
// transport reads to nghttp2_session_mem_recv; the write loop gathers nghttp2_session_mem_send
// output into batches of up to kWriteBatchBytes, one transport write each, and sleeps until
// something is submitted (WakeWriter). The owner (the server's connection, the client's) receives
// nghttp2's callbacks through Http2SessionEvents and decides what a failed input and a finished
// session mean. Everything runs on the transport's executor; nothing is locked.

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/async/async_event.h"
#include "platform/http/common/nghttp2_handles.h"
#include "platform/http/transport/byte_transport.h"

namespace tallwick::platform::http::http2 {

// One transport read; transport writes gather frames up to a batch (a DATA frame may overshoot).
inline constexpr std::size_t kReadBufferBytes = 16 * 1024;
inline constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// A write buffer larger than this is freed when the connection goes quiet.
inline constexpr std::size_t kIdleWriteBufferBytes = 16 * 1024;

// What nghttp2 reports while it parses input and produces output. The callbacks run inside an
// nghttp2 call: they record what happened and return 0 or an nghttp2 error code; whatever may
// submit frames or run other code waits for ProcessEvents, after the call has returned.
class Http2SessionEvents {
 public:
  virtual int OnBeginFrame(const nghttp2_frame_hd& header);
  virtual int OnBeginHeaders(const nghttp2_frame& frame);
  virtual int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  virtual int OnFrameRecv(const nghttp2_frame& frame);
  // DATA payload for a stream; false when the stream is unknown (its credit is given back).
  virtual bool OnDataChunk(std::int32_t stream_id, std::span<const char> data) = 0;
  virtual int OnFrameSend(const nghttp2_frame& frame);
  virtual int OnFrameNotSend(const nghttp2_frame& frame, int error);
  virtual int OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) = 0;

  // After every nghttp2 call that may have called back.
  virtual void ProcessEvents() = 0;
  // nghttp2 refused the input with `error`. True keeps the connection for the frames it queued
  // (a GOAWAY), the rest of the input being read and dropped; false ends the read loop.
  virtual bool OnInputFailed(ssize_t error) = 0;
  // Nothing is left to send, and nothing to receive. True ends our sending direction and goes on
  // reading until the peer closes; false ends the write loop.
  virtual bool OnSessionDone() = 0;
  // Around each transport write (the server bounds how long one may take).
  virtual void OnWriteStarting(std::size_t bytes);
  virtual void OnWriteFinished() noexcept;

 protected:
  ~Http2SessionEvents() = default;
};

// The settings and limits a session starts with.
struct Http2SessionSetup {
  bool server = false;
  // Sent in the first SETTINGS frame.
  std::span<const nghttp2_settings_entry> settings;
  // Our receive window for the whole connection.
  std::int32_t connection_window_bytes = NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE;
  // CONTINUATION frames accepted after one HEADERS frame; 0 keeps nghttp2's default.
  std::size_t max_continuations = 0;
  // nghttp2's limit on the peer's stream resets (a token bucket); 0 keeps its default.
  std::uint64_t reset_burst = 0;
  std::uint64_t resets_per_second = 0;
};

class Http2SessionCore {
 public:
  Http2SessionCore(ByteTransport& transport, Http2SessionEvents& events);
  Http2SessionCore(const Http2SessionCore&) = delete;
  Http2SessionCore& operator=(const Http2SessionCore&) = delete;

  // Creates the session and queues the SETTINGS frame (a client's preface too). Windows reopen
  // only as readers take the bytes (Consume), not as they arrive. Throws std::bad_alloc.
  void Start(const Http2SessionSetup& setup);

  nghttp2_session* Native() const noexcept { return session_.get(); }
  ByteTransport& Transport() const noexcept { return transport_; }
  const boost::asio::any_io_executor& Executor() const noexcept { return executor_; }
  bool IsClosed() const noexcept { return closed_; }

  // Something was submitted to nghttp2: the write loop should run.
  void WakeWriter() noexcept { write_needed_.Set(); }
  // Gives back the flow-control credit of `bytes` of the stream's DATA that a reader took or
  // that will never be read; nghttp2 sends WINDOW_UPDATE once half a window is consumed.
  void Consume(std::int32_t stream_id, std::size_t bytes) noexcept;
  // GOAWAY(NO_ERROR) naming the last stream the peer opened that was processed: no new streams,
  // the open ones finish.
  void SubmitGoaway() noexcept;
  // What the peer sends from now on is read and dropped.
  void StopInput() noexcept { input_stopped_ = true; }

  // Closes the transport and wakes the write loop. Returns false when already closed.
  bool Close() noexcept;

  // Runs until the peer closes, the input failed for good or the session was closed; throws what
  // the transport throws.
  boost::asio::awaitable<void> ReadLoopAsync();
  // Runs until the session was closed or is done (OnSessionDone); throws what the transport
  // throws, and std::runtime_error when nghttp2 cannot produce output.
  boost::asio::awaitable<void> WriteLoopAsync();

 private:
  struct Callbacks;

  ByteTransport& transport_;
  Http2SessionEvents& events_;
  const boost::asio::any_io_executor executor_;
  Nghttp2SessionPtr session_;
  async::AsyncEvent write_needed_;
  bool closed_ = false;
  bool input_stopped_ = false;
  bool done_ = false;
};

}  // namespace tallwick::platform::http::http2
