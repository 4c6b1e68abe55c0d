/*
 * Builds HTTP/2 frames byte by byte for tests and records what the server sends back over a
 * TestSocket. Frame lays out the 9-byte header (24-bit length, type, flags, 32-bit stream id, all
 * big-endian) before the payload, and the typed builders only assemble payloads for it.
 * HpackEncoder wraps one nghttp2 deflater, so later blocks may refer to entries that earlier
 * blocks added to its dynamic table. RawConnection writes raw bytes, and ReadUntil keeps receiving
 * into input_, which ParseFrames drains into ReceivedFrame records, decoding HEADERS with a single
 * inflater kept for the connection. GoAwayCode, ResetCode and Status then search the recorded
 * frames.
 */
#include "raw_h2.h"

#include <charconv>
#include <stdexcept>

namespace tallwick::platform::http::http2::testing {
namespace {

// Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04; each cast to char
// keeps only the low 8 bits of the shifted value.
void PutUint32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// The caller must pass at least four bytes. Each char goes through uint8_t before widening, so a
// byte such as 0x80 adds 0x80 to the result instead of sign-extending.
std::uint32_t GetUint32(std::string_view bytes) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3]));
}

}  // namespace

// Only the low 24 bits of payload.size() reach the length field. The stream id is written as
// given, reserved top bit included.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                  std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  // A 300-byte payload gives the length bytes 00 01 2C.
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  PutUint32(out, stream_id);
  out.append(payload);
  return out;
}

// Each setting takes 6 bytes: a 16-bit id, then a 32-bit value. An empty list gives a zero-length
// SETTINGS frame on stream 0, which is what the connection preface sends.
std::string SettingsFrame(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    PutUint32(payload, value);
  }
  return Frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0, payload);
}

std::string RstStreamFrame(std::uint32_t stream_id, std::uint32_t error_code) {
  std::string payload;
  PutUint32(payload, error_code);
  return Frame(NGHTTP2_RST_STREAM, NGHTTP2_FLAG_NONE, stream_id, payload);
}

std::string WindowUpdateFrame(std::uint32_t stream_id, std::uint32_t increment) {
  std::string payload;
  PutUint32(payload, increment);
  return Frame(NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, stream_id, payload);
}

// The bytes go through unchanged, so the frame length is whatever size the caller passes.
std::string PingFrame(std::string_view eight_bytes, bool ack) {
  return Frame(NGHTTP2_PING, ack ? NGHTTP2_FLAG_ACK : NGHTTP2_FLAG_NONE, 0, eight_bytes);
}

// The deleter is bound before creation, so the unique_ptr is already valid, and still empty, if
// the constructor throws. 4096 is the maximum dynamic table size passed to nghttp2.
HpackEncoder::HpackEncoder() : deflater_(nullptr, &nghttp2_hd_deflate_del) {
  nghttp2_hd_deflater* deflater = nullptr;
  if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) throw std::runtime_error("deflater");
  deflater_.reset(deflater);
}

std::string HpackEncoder::Encode(const RawFields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    // The nv entries point into the strings of fields without copying them, so fields must stay
    // alive until the deflate call below returns. With NV_FLAG_NONE, nghttp2 may index the fields.
    nva.push_back(
        nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // deflate_bound gives an upper bound for the buffer, and the string is trimmed to the actual
  // encoded size afterwards.
  std::string out(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
  const ssize_t n =
      nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<std::uint8_t*>(out.data()),
                            out.size(), nva.data(), nva.size());
  if (n < 0) throw std::runtime_error("nghttp2_hd_deflate_hd failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

RawConnection::RawConnection(std::uint16_t port, bool send_preface)
    : socket_(port), inflater_(nullptr, &nghttp2_hd_inflate_del) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) throw std::runtime_error("inflater");
  inflater_.reset(inflater);
  // The preface is the client magic followed by an empty SETTINGS frame. It is sent only after the
  // inflater exists, so a reply can always be decoded.
  if (send_preface) Send(std::string(NGHTTP2_CLIENT_MAGIC) + SettingsFrame({}));
}

RawConnection::~RawConnection() = default;

void RawConnection::Send(std::string_view bytes) {
  // A failed send marks the connection closed, so a later ReadUntil returns false at once unless
  // done() already holds.
  if (!socket_.SendAll(bytes)) closed_ = true;
}

// done() is checked before every read, so the result is true only when it holds. A close or the
// deadline gives false.
bool RawConnection::ReadUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Each wait is capped at 50 ms so done() is checked again often; with 120 ms left, the wait is
    // 50 ms.
    if (socket_.Receive(input_, std::min(left, std::chrono::milliseconds(50))) ==
        TestSocket::ReadResult::kClosed) {
      closed_ = true;
    }
    // Parsing also runs after the receive that saw the close, so frames that arrived last, such as
    // a GOAWAY, are still recorded.
    ParseFrames();
  }
  return true;
}

void RawConnection::ParseFrames() {
  while (input_.size() >= 9) {
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(input_[0])) << 16) |
        (static_cast<std::size_t>(static_cast<std::uint8_t>(input_[1])) << 8) |
        static_cast<std::size_t>(static_cast<std::uint8_t>(input_[2]));
    // A frame with an 8-byte payload needs 17 buffered bytes. A partial frame stays in input_
    // until a later receive completes it.
    if (input_.size() < 9 + length) return;
    ReceivedFrame frame;
    frame.type = static_cast<std::uint8_t>(input_[3]);
    frame.flags = static_cast<std::uint8_t>(input_[4]);
    // The mask drops the reserved top bit from the stream id.
    frame.stream_id = GetUint32(std::string_view(input_).substr(5, 4)) & 0x7fffffffu;
    frame.payload = input_.substr(9, length);
    input_.erase(0, 9 + length);
    if (frame.type == NGHTTP2_HEADERS) {
      // The server sends neither padding nor priority, and its blocks fit one frame.
      auto* in = reinterpret_cast<std::uint8_t*>(frame.payload.data());
      std::size_t left = frame.payload.size();
      // Each call may consume bytes and emit at most one field. With in_final set to 1, nghttp2
      // treats these bytes as the end of the block and reports FINAL once everything is decoded.
      for (;;) {
        nghttp2_nv nv{};
        int flags = 0;
        const ssize_t n = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, 1);
        if (n < 0) throw std::runtime_error("cannot decode the server's header block");
        in += n;
        left -= static_cast<std::size_t>(n);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
          frame.fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        }
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
          // Ends this block so the next HEADERS starts fresh, while the dynamic table carries
          // over.
          nghttp2_hd_inflate_end_headers(inflater_.get());
          break;
        }
        // Stops when a call neither consumed bytes nor emitted a field, so the loop cannot spin.
        if (n == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
      }
    }
    frames_.push_back(std::move(frame));
  }
}

// Returns the code from the first GOAWAY only. Its error code follows the 4-byte last-stream-id,
// hence the 8-byte minimum.
std::optional<std::uint32_t> RawConnection::GoAwayCode() const {
  for (const auto& frame : frames_) {
    if (frame.type == NGHTTP2_GOAWAY && frame.payload.size() >= 8) {
      return GetUint32(std::string_view(frame.payload).substr(4, 4));
    }
  }
  return std::nullopt;
}

// Only an RST_STREAM whose payload is exactly 4 bytes counts, and the first match on the stream
// wins.
std::optional<std::uint32_t> RawConnection::ResetCode(std::uint32_t stream_id) const {
  for (const auto& frame : frames_) {
    if (frame.type == NGHTTP2_RST_STREAM && frame.stream_id == stream_id &&
        frame.payload.size() == 4) {
      return GetUint32(frame.payload);
    }
  }
  return std::nullopt;
}

// Scans every HEADERS frame of the stream in arrival order and skips statuses below 200, such as
// 100. A value that from_chars cannot parse leaves 0 and is skipped too.
std::optional<int> RawConnection::Status(std::uint32_t stream_id) const {
  for (const auto& frame : frames_) {
    if (frame.type != NGHTTP2_HEADERS || frame.stream_id != stream_id) continue;
    for (const auto& [name, value] : frame.fields) {
      if (name != ":status") continue;
      int status = 0;
      std::from_chars(value.data(), value.data() + value.size(), status);
      if (status >= 200) return status;
    }
  }
  return std::nullopt;
}

}  // namespace tallwick::platform::http::http2::testing
