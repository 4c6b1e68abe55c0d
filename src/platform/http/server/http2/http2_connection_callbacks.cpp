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

int Http2Connection::OnBeginFrame(const nghttp2_frame_hd& header) {
  if (header.type == NGHTTP2_HEADERS || header.type == NGHTTP2_CONTINUATION) {
    if (!header_block_since_) {
      header_block_since_ = Clock::now();
      header_block_stream_ = header.stream_id;
      UpdateDeadlines();
    }
  } else {
    header_block_since_.reset();
  }
  return 0;
}

int Http2Connection::OnBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const std::int32_t id = frame.hd.stream_id;
  if (streams_.size() >= MaxTrackedStreams(server_.limits) || terminating_) {
    // Too many handlers still finishing after their streams were reset: the client may retry.
    nghttp2_submit_rst_stream(Native(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  try {
    streams_.emplace(id, std::make_unique<ServerStream>(*this, id));
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  any_request_ = true;
  // The first open stream ends the idle time-out and starts the streams' rate checks.
  if (streams_.size() == 1) UpdateDeadlines();
  return 0;
}

int Http2Connection::OnHeader(const nghttp2_frame& frame, std::string_view name,
                              std::string_view value) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  ServerStream* stream = Find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (!stream->AddRequestField(name, value)) {
      // A header list many times the advertised limit (an HPACK bomb) is not a mistake.
      TerminateWith(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }
  if (!stream->AddTrailerField(name, value)) {
    stream->MarkRejected();
    nghttp2_submit_rst_stream(Native(), NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                              NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Connection::OnFrameRecv(const nghttp2_frame& frame) {
  const std::int32_t id = frame.hd.stream_id;
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS: {
      header_block_since_.reset();
      ServerStream* stream = Find(id);
      if (stream == nullptr) break;
      if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
        switch (stream->FinishRequestHead()) {
          case RequestHeadVerdict::kAccepted:
            stream->SetRequestHasBody(!end_stream);
            started_requests_.push_back(id);
            break;
          case RequestHeadVerdict::kMalformed:
            stream->MarkRejected();
            nghttp2_submit_rst_stream(Native(), NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
            break;
          case RequestHeadVerdict::kHeadersTooLarge:
            stream->MarkRejected();
            direct_answers_.emplace_back(id, 431);
            break;
          case RequestHeadVerdict::kNotImplemented:
            stream->MarkRejected();
            direct_answers_.emplace_back(id, 501);
            break;
        }
      }
      if (end_stream) stream->OnRemoteEnd();
      break;
    }
    case NGHTTP2_DATA: {
      if (frame.hd.length == frame.data.padlen && !end_stream) {
        if (++empty_data_frames_ > kMaxEmptyDataFrames) TerminateWith(NGHTTP2_ENHANCE_YOUR_CALM);
      } else {
        empty_data_frames_ = 0;
      }
      if (end_stream) {
        if (ServerStream* stream = Find(id)) stream->OnRemoteEnd();
      }
      break;
    }
    case NGHTTP2_RST_STREAM: {
      // A reset of a request we have taken on wastes the work begun for it; a client that keeps
      // doing it is using resets as a weapon. Only a reset after our complete response is free.
      const ServerStream* stream = Find(id);
      if ((stream == nullptr || !stream->ResponseEndSent()) &&
          !peer_resets_.TryTake(Clock::now())) {
        TerminateWith(NGHTTP2_ENHANCE_YOUR_CALM);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

bool Http2Connection::OnDataChunk(std::int32_t stream_id, std::span<const char> data) {
  ServerStream* stream = Find(stream_id);
  if (stream != nullptr) stream->OnData(data);
  return stream != nullptr;
}

int Http2Connection::OnFrameSend(const nghttp2_frame& frame) {
  if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
      (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (ServerStream* stream = Find(frame.hd.stream_id)) stream->OnResponseEndSent();
  }
  return 0;
}

// A response head nghttp2 cannot send (a header block past its size limit) would leave the stream
// open and the client waiting: the stream is reset instead, which also ends the handler.
int Http2Connection::OnFrameNotSend(const nghttp2_frame& frame, int error) {
  if (frame.hd.type != NGHTTP2_HEADERS || error == NGHTTP2_ERR_SESSION_CLOSING ||
      error == NGHTTP2_ERR_STREAM_CLOSED || error == NGHTTP2_ERR_STREAM_CLOSING) {
    return 0;
  }
  nghttp2_submit_rst_stream(Native(), NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                            NGHTTP2_INTERNAL_ERROR);
  return 0;
}

int Http2Connection::OnStreamClose(std::int32_t stream_id, std::uint32_t) {
  if (header_block_since_ && header_block_stream_ == stream_id) header_block_since_.reset();
  if (ServerStream* stream = Find(stream_id)) {
    stream->OnClosed();
    closed_streams_.push_back(stream_id);
  }
  return 0;
}

void Http2Connection::Initialize() {
  const ServerLimits& limits = server_.limits;
  const std::array<nghttp2_settings_entry, 5> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ConcurrentStreams(limits)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_bytes},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      // RFC 9218: no RFC 7540 priority tree to maintain (and to be flooded through).
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  Http2SessionSetup setup;
  setup.server = true;
  setup.settings = settings;
  setup.connection_window_bytes = kConnectionWindowBytes;
  setup.max_continuations = MaxContinuations(limits);
  // nghttp2's own reset limiter stays as a backstop behind ours.
  setup.reset_burst = static_cast<std::uint64_t>(2 * ResetBurst(limits));
  setup.resets_per_second = static_cast<std::uint64_t>(2 * ResetsPerSecond(limits));
  session_.Start(setup);
}

}  // namespace tallwick::platform::http::http2
