/*
 * Wires nghttp2's C callbacks to an Http2SessionEvents owner and drives the session with two
 * coroutines on the transport's executor. Start builds the session with automatic window updates
 * off and queues SETTINGS, then wakes the writer. ReadLoopAsync feeds reads to nghttp2 and calls
 * ProcessEvents after each call. WriteLoopAsync batches output, writes it and sleeps on
 * write_needed_. Readers return flow-control credit through Consume, and Close flips closed_ and
 * wakes the writer so both loops can end.
 */
#include "platform/http/common/http2/session_core.h"

#include <new>
#include <stdexcept>
#include <vector>

namespace tallwick::platform::http::http2 {
namespace {

std::string_view View(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

// The default handlers accept every event by returning 0; owners override only what they track.
int Http2SessionEvents::OnBeginFrame(const nghttp2_frame_hd&) {
  return 0;
}
int Http2SessionEvents::OnBeginHeaders(const nghttp2_frame&) {
  return 0;
}
int Http2SessionEvents::OnHeader(const nghttp2_frame&, std::string_view, std::string_view) {
  return 0;
}
int Http2SessionEvents::OnFrameRecv(const nghttp2_frame&) {
  return 0;
}
int Http2SessionEvents::OnFrameSend(const nghttp2_frame&) {
  return 0;
}
int Http2SessionEvents::OnFrameNotSend(const nghttp2_frame&, int) {
  return 0;
}
void Http2SessionEvents::OnWriteStarting(std::size_t) {}
void Http2SessionEvents::OnWriteFinished() noexcept {}

// nghttp2's C callbacks, passed on to the owner's events.
struct Http2SessionCore::Callbacks {
  // user_data is the core itself, passed as `this` when the session is created in Start.
  static Http2SessionEvents& Events(void* user_data) noexcept {
    return static_cast<Http2SessionCore*>(user_data)->events_;
  }

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* header, void* user_data) {
    return Events(user_data).OnBeginFrame(*header);
  }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return Events(user_data).OnBeginHeaders(*frame);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user_data) {
    // Only allocation failure is turned into NGHTTP2_ERR_CALLBACK_FAILURE, so it does not unwind
    // through nghttp2's C frames; other exceptions are not caught here.
    try {
      return Events(user_data).OnHeader(*frame, View(name, name_length), View(value, value_length));
    } catch (const std::bad_alloc&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return Events(user_data).OnFrameRecv(*frame);
  }
  static int OnDataChunkRecv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t length, void* user_data) {
    Http2SessionCore& self = *static_cast<Http2SessionCore*>(user_data);
    try {
      // With automatic window updates off, bytes no reader will take must be consumed here.
      // Otherwise the connection window would shrink for good.
      if (!self.events_.OnDataChunk(
              stream_id, std::span<const char>(reinterpret_cast<const char*>(data), length))) {
        self.Consume(stream_id, length);
      }
    } catch (const std::bad_alloc&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return Events(user_data).OnFrameSend(*frame);
  }
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int error,
                            void* user_data) {
    return Events(user_data).OnFrameNotSend(*frame, error);
  }
  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                           void* user_data) {
    return Events(user_data).OnStreamClose(stream_id, error_code);
  }
};

// executor_ is declared before write_needed_, so it is initialised first and can construct the
// event.
Http2SessionCore::Http2SessionCore(ByteTransport& transport, Http2SessionEvents& events)
    : transport_(transport),
      events_(events),
      executor_(transport.Executor()),
      write_needed_(executor_) {}

void Http2SessionCore::Start(const Http2SessionSetup& setup) {
  // The callbacks and option objects are only needed while the session is created; they are freed
  // when Start returns.
  const Nghttp2CallbacksPtr callbacks = MakeNghttp2Callbacks();
  nghttp2_session_callbacks* c = callbacks.get();
  nghttp2_session_callbacks_set_on_begin_frame_callback(c, &Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(c, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(c, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(c, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &Callbacks::OnDataChunkRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(c, &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(c, &Callbacks::OnFrameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(c, &Callbacks::OnStreamClose);

  const Nghttp2OptionPtr option = MakeNghttp2Option();
  // Windows reopen only through Consume, so a slow reader holds back the peer.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  // Closed streams are forgotten at once: no RFC 7540 priority tree keeps them.
  nghttp2_option_set_no_closed_streams(option.get(), 1);
  // Zero values leave nghttp2's defaults in place.
  if (setup.max_continuations > 0) {
    nghttp2_option_set_max_continuations(option.get(), setup.max_continuations);
  }
  if (setup.reset_burst > 0) {
    nghttp2_option_set_stream_reset_rate_limit(option.get(), setup.reset_burst,
                                               setup.resets_per_second);
  }

  nghttp2_session* raw = nullptr;
  // `this` becomes the user_data every callback receives.
  const int rv = setup.server ? nghttp2_session_server_new2(&raw, c, this, option.get())
                              : nghttp2_session_client_new2(&raw, c, this, option.get());
  if (rv != 0) throw std::bad_alloc();
  session_.reset(raw);

  // Stream id 0 sets the connection window, queued after the SETTINGS frame.
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, setup.settings.data(),
                              setup.settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                            setup.connection_window_bytes) != 0) {
    throw std::bad_alloc();
  }
  // The queued SETTINGS (and a client's preface) go out only once the write loop runs.
  WakeWriter();
}

void Http2SessionCore::Consume(std::int32_t stream_id, std::size_t bytes) noexcept {
  // Zero bytes return at once, without waking the writer.
  if (bytes == 0) return;
  nghttp2_session_consume(session_.get(), stream_id, bytes);
  // The writer is woken only when nghttp2 has something to send, such as a WINDOW_UPDATE once
  // enough credit has come back.
  if (nghttp2_session_want_write(session_.get()) != 0) WakeWriter();
}

void Http2SessionCore::SubmitGoaway() noexcept {
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  WakeWriter();
}

bool Http2SessionCore::Close() noexcept {
  // Repeated calls do nothing; closed_ is set first so loops resuming after the transport closes
  // see it.
  if (closed_) return false;
  closed_ = true;
  transport_.Close();
  // Without this wake, a write loop asleep on write_needed_ would never notice the close.
  WakeWriter();
  return true;
}

boost::asio::awaitable<void> Http2SessionCore::ReadLoopAsync() {
  std::vector<char> buffer(kReadBufferBytes);
  while (!closed_) {
    const std::size_t n = co_await transport_.ReadSomeAsync(buffer);
    // Zero bytes means the peer closed. closed_ is checked again because Close may have run during
    // the await.
    if (n == 0 || closed_) co_return;
    // Once nghttp2 wants nothing more (GOAWAY exchanged and no stream active), or the input
    // failed, the rest is drained unread so that closing does not reset the connection under
    // our last frames.
    if (input_stopped_ || nghttp2_session_want_read(session_.get()) == 0) continue;
    const ssize_t rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
    // Events recorded by the callbacks are processed even when nghttp2 then reports an error.
    events_.ProcessEvents();
    if (rv < 0) {
      input_stopped_ = true;
      // On true, input_stopped_ makes later iterations read and drop, while the writer sends what
      // nghttp2 queued.
      if (!events_.OnInputFailed(rv)) co_return;
    }
    // Parsing may have queued frames (a SETTINGS ack, a GOAWAY), so the writer is woken after
    // every read.
    WakeWriter();
  }
}

boost::asio::awaitable<void> Http2SessionCore::WriteLoopAsync() {
  std::vector<char> batch;
  while (!closed_) {
    batch.clear();
    // A batch stops growing once it reaches 64 KiB, but one chunk can push past it: 60 KiB
    // gathered plus a 16 KiB DATA chunk gives 76 KiB.
    while (batch.size() < kWriteBatchBytes) {
      const std::uint8_t* data = nullptr;
      // The returned pointer is valid only until the next mem_send call, hence the copy into
      // batch.
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) throw std::runtime_error("nghttp2_session_mem_send failed");
      if (n == 0) break;
      const char* bytes = reinterpret_cast<const char*>(data);
      batch.insert(batch.end(), bytes, bytes + n);
    }
    // Sending runs callbacks too (frame sent, data providers), so their events are handled before
    // the write.
    events_.ProcessEvents();
    if (batch.empty()) {
      // The session is done only when nothing is left to write and nothing more is read; done_
      // keeps this from firing twice.
      if (!done_ && nghttp2_session_want_write(session_.get()) == 0 &&
          (input_stopped_ || nghttp2_session_want_read(session_.get()) == 0)) {
        done_ = true;
        if (!events_.OnSessionDone()) co_return;
        // After the send side is shut down, the loop keeps sleeping on write_needed_ until Close.
        co_await transport_.ShutdownSendAsync();
      }
      // An idle connection keeps no more than 16 KiB of write buffer.
      if (batch.capacity() > kIdleWriteBufferBytes) std::vector<char>().swap(batch);
      co_await write_needed_.WaitAsync();
      continue;
    }
    // The owner hears of each write's size before it starts and again once it finishes.
    events_.OnWriteStarting(batch.size());
    co_await transport_.WriteAsync(std::span<const char>(batch));
    events_.OnWriteFinished();
  }
}

}  // namespace tallwick::platform::http::http2
