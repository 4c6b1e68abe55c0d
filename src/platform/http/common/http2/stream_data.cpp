/*
 * Holds one stream's body data on each side of an HTTP/2 connection. OutboundData serves as
 * nghttp2's data provider: it copies the pending caller bytes, sets taken_ once they are gone, and
 * adds EOF and trailers after Finish. InboundData buffers received DATA in a ByteQueue and returns
 * the flow-control credit to the session as bytes are read or discarded.
 */
#include "platform/http/common/http2/stream_data.h"

#include <algorithm>
#include <cstring>

#include "platform/http/common/http2/outgoing_fields.h"
#include "platform/http/common/http2/session_core.h"

namespace tallwick::platform::http::http2 {

void OutboundData::Finish(const HttpHeaders* trailers) {
  // Only the first Finish counts. Empty trailers are not kept, so the last DATA frame ends the
  // stream.
  if (finished_) return;
  if (trailers != nullptr && !trailers->Empty()) trailers_ = *trailers;
  finished_ = true;
}

ssize_t OutboundData::Provide(nghttp2_session* session, std::int32_t stream_id,
                              std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  const std::size_t n = std::min(length, pending_.size());
  if (n > 0) {
    std::memcpy(buffer, pending_.data(), n);
    pending_ = pending_.subspan(n);
    // taken_ signals that the caller's buffer is fully copied and may be reused or refilled.
    if (pending_.empty()) taken_.Set();
  }
  if (!pending_.empty() || !finished_) {
    // With nothing to copy and no end yet, NGHTTP2_ERR_DEFERRED pauses the stream instead of
    // sending an empty frame.
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (trailers_) {
    const OutgoingFields fields = OutgoingFields::ForTrailers(*trailers_);
    // Trailers may all be filtered out, and then the DATA frame carries END_STREAM itself.
    if (!fields.Fields().empty()) {
      // Without its trailers the body would pass for complete: the stream is reset instead.
      if (nghttp2_submit_trailer(session, stream_id, fields.Fields().data(),
                                 fields.Fields().size()) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }
  return static_cast<ssize_t>(n);
}

std::size_t InboundData::Read(Http2SessionCore& session, std::int32_t stream_id,
                              std::span<char> out) noexcept {
  const std::size_t n = bytes_.Read(out);
  // Credit goes back only for the bytes actually taken, so the window stays as small as the unread
  // backlog.
  session.Consume(stream_id, n);
  return n;
}

void InboundData::Discard(Http2SessionCore& session, std::int32_t stream_id) noexcept {
  // Consume must come before Clear, because Size() is zero afterwards.
  session.Consume(stream_id, bytes_.Size());
  bytes_.Clear();
}

}  // namespace tallwick::platform::http::http2
