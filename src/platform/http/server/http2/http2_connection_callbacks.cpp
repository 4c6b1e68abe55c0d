// The nghttp2 side of Http2Connection: session set-up and the callbacks nghttp2 makes while it
// parses input (mem_recv) and produces output (mem_send). Callbacks only record what happened on
// the streams; whatever can run handler code (starting handlers, firing RequestAborted) happens
// in ProcessStreamEvents after the nghttp2 call has returned.

#include <array>
#include <new>
#include <span>
#include <string_view>

#include "platform/http/server/http2/http2_connection.h"
#include "platform/http/server/http2/session_tuning.h"

namespace tallwick::platform::http::http2 {
namespace {

std::string_view View(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

struct Http2Connection::Callbacks {
  static Http2Connection& Self(void* user_data) noexcept {
    return *static_cast<Http2Connection*>(user_data);
  }

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    Http2Connection& self = Self(user_data);
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) {
      if (!self.header_block_since_) {
        self.header_block_since_ = Clock::now();
        self.header_block_stream_ = hd->stream_id;
        self.UpdateDeadlines();
      }
    } else {
      self.header_block_since_.reset();
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& self = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::int32_t id = frame->hd.stream_id;
    if (self.streams_.size() >= MaxTrackedStreams(self.server_.limits) || self.terminating_) {
      // Too many handlers still finishing after their streams were reset: the client may retry.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    try {
      self.streams_.emplace(id, std::make_unique<ServerStream>(self, id));
    } catch (const std::bad_alloc&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    self.any_request_ = true;
    // The first open stream ends the idle time-out and starts the streams' rate checks.
    if (self.streams_.size() == 1) self.UpdateDeadlines();
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                      std::size_t value_length, std::uint8_t, void* user_data) {
    Http2Connection& self = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ServerStream* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string_view n = View(name, name_length);
    const std::string_view v = View(value, value_length);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (!stream->AddRequestField(n, v)) {
        // A header list many times the advertised limit (an HPACK bomb) is not a mistake.
        self.TerminateWith(NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (!stream->AddTrailerField(n, v)) {
      stream->MarkRejected();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& self = Self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        self.header_block_since_.reset();
        ServerStream* stream = self.Find(id);
        if (stream == nullptr) break;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          switch (stream->FinishRequestHead()) {
            case RequestHeadVerdict::kAccepted:
              stream->SetRequestHasBody((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0);
              self.started_requests_.push_back(id);
              break;
            case RequestHeadVerdict::kMalformed:
              stream->MarkRejected();
              nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
              break;
            case RequestHeadVerdict::kHeadersTooLarge:
              stream->MarkRejected();
              self.direct_answers_.emplace_back(id, 431);
              break;
            case RequestHeadVerdict::kNotImplemented:
              stream->MarkRejected();
              self.direct_answers_.emplace_back(id, 501);
              break;
          }
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream->OnRemoteEnd();
        break;
      }
      case NGHTTP2_DATA: {
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.length == frame->data.padlen && !end_stream) {
          if (++self.empty_data_frames_ > kMaxEmptyDataFrames) {
            self.TerminateWith(NGHTTP2_ENHANCE_YOUR_CALM);
          }
        } else {
          self.empty_data_frames_ = 0;
        }
        if (end_stream) {
          if (ServerStream* stream = self.Find(id)) stream->OnRemoteEnd();
        }
        break;
      }
      case NGHTTP2_RST_STREAM: {
        // A reset of a request we have taken on wastes the work begun for it; a client that
        // keeps doing it is using resets as a weapon. Only a reset after our complete response
        // is free.
        const ServerStream* stream = self.Find(id);
        if ((stream == nullptr || !stream->ResponseEndSent()) &&
            !self.peer_resets_.TryTake(Clock::now())) {
          self.TerminateWith(NGHTTP2_ENHANCE_YOUR_CALM);
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunkRecv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t length, void* user_data) {
    Http2Connection& self = Self(user_data);
    ServerStream* stream = self.Find(stream_id);
    if (stream == nullptr) {
      nghttp2_session_consume(session, stream_id, length);
      return 0;
    }
    try {
      stream->OnData(std::span<const char>(reinterpret_cast<const char*>(data), length));
    } catch (const std::bad_alloc&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      if (ServerStream* stream = Self(user_data).Find(frame->hd.stream_id)) {
        stream->OnResponseEndSent();
      }
    }
    return 0;
  }

  // A response head nghttp2 cannot send (a header block past its size limit) would leave the
  // stream open and the client waiting: the stream is reset instead, which also ends the handler.
  static int OnFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame, int error,
                            void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || error == NGHTTP2_ERR_SESSION_CLOSING ||
        error == NGHTTP2_ERR_STREAM_CLOSED || error == NGHTTP2_ERR_STREAM_CLOSING) {
      return 0;
    }
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_INTERNAL_ERROR);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                           void* user_data) {
    Http2Connection& self = Self(user_data);
    if (self.header_block_since_ && self.header_block_stream_ == stream_id) {
      self.header_block_since_.reset();
    }
    if (ServerStream* stream = self.Find(stream_id)) {
      stream->OnClosed();
      self.closed_streams_.push_back(stream_id);
    }
    return 0;
  }
};

void Http2Connection::Initialize() {
  const Nghttp2CallbacksPtr callbacks = MakeNghttp2Callbacks();
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), &Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                          &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                            &Callbacks::OnDataChunkRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks.get(),
                                                           &Callbacks::OnFrameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                         &Callbacks::OnStreamClose);

  const ServerLimits& limits = server_.limits;
  const Nghttp2OptionPtr option = MakeNghttp2Option();
  // Windows reopen as handlers read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  nghttp2_option_set_no_closed_streams(option.get(), 1);
  nghttp2_option_set_max_continuations(option.get(), MaxContinuations(limits));
  // nghttp2's own reset limiter stays as a backstop behind ours.
  nghttp2_option_set_stream_reset_rate_limit(
      option.get(), static_cast<std::uint64_t>(2 * ResetBurst(limits)),
      static_cast<std::uint64_t>(2 * ResetsPerSecond(limits)));

  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new2(&raw, callbacks.get(), this, option.get()) != 0) {
    throw std::bad_alloc();
  }
  session_.reset(raw);

  const std::array<nghttp2_settings_entry, 5> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ConcurrentStreams(limits)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_bytes},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      // RFC 9218: no RFC 7540 priority tree to maintain (and to be flooded through).
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                              settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                            kConnectionWindowBytes) != 0) {
    throw std::bad_alloc();
  }
}

}  // namespace tallwick::platform::http::http2
