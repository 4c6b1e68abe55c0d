/*
 * A small HTTP/2 client for tests: one nghttp2 client session in memory mode over a blocking
 * TestSocket, with per-stream state kept in streams_ and filled in by static callbacks that reach
 * the H2Client through user_data. Submit, SendBody, Reset and Consume queue frames or data in the
 * session. Flush drains everything the session has pending and writes it to the socket in one
 * send. RunUntil alternates flushing, checking a predicate and feeding received bytes to the
 * session, until the predicate holds, the peer closes or the time-out passes. Nothing runs in the
 * background: frames are sent or processed only inside these calls.
 */
#include "h2_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace tallwick::platform::http::http2::testing {
namespace {

std::string ToString(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The field points into the strings' storage without copying, so they must stay alive until the
// nghttp2 call using it returns; the const_casts only satisfy nghttp2_nv's non-const pointers.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Linear scan returning the first match, so among duplicate names only the first value is seen;
// names compare exactly, which works because HTTP/2 field names arrive lower-cased.
std::optional<std::string> Find(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ClientStream::Header(const std::string& name) const {
  return Find(headers, name);
}
std::optional<std::string> ClientStream::Trailer(const std::string& name) const {
  return Find(trailers, name);
}

// Static functions registered with the session; user_data is the this pointer given to
// nghttp2_session_client_new2.
struct H2Client::Callbacks {
  static H2Client& Self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user_data) {
    // Only HEADERS blocks are recorded; header fields of other frames, such as PUSH_PROMISE, are
    // dropped.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // operator[] creates the entry if the stream is new, so callbacks never need to check for it
    // first.
    ClientStream& stream = Self(user_data).streams_[frame->hd.stream_id];
    const std::string n = ToString(name, name_length);
    const std::string v = ToString(value, value_length);
    if (n == ":status") {
      int status = 0;
      // A value that does not parse leaves status at 0, so the stream looks as if no final
      // response arrived.
      std::from_chars(v.data(), v.data() + v.size(), status);
      // 1xx codes such as 100 or 103 go to informational and leave status at 0; the first code of
      // 200 or above becomes the final status.
      if (status < 200) {
        stream.informational.push_back(status);
      } else {
        stream.status = status;
      }
      return 0;
    }
    if (stream.receiving_trailers) {
      stream.trailers.emplace_back(n, v);
    } else {
      stream.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    ClientStream& stream = Self(user_data).streams_[frame->hd.stream_id];
    // A header block after the final response's is the trailer block.
    stream.receiving_trailers = stream.status != 0;
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& self = Self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        self.goaway_code_ = frame->goaway.error_code;
        self.goaway_last_stream_id_ = frame->goaway.last_stream_id;
        break;
      case NGHTTP2_RST_STREAM:
        self.streams_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        // ended is set only by an END_STREAM flag, whether it comes on the last DATA frame or on a
        // trailer HEADERS frame.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          self.streams_[frame->hd.stream_id].ended = true;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t length, void* user_data) {
    // Data is appended as received; with automatic window updates off, the test must call Consume
    // for it, or the server's window stays shut.
    Self(user_data).streams_[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                           void* user_data) {
    Self(user_data).streams_[stream_id].closed = true;
    return 0;
  }

  // Copies the next slice of outgoing from offset sent; e.g. a 100000-byte body offered 16384
  // bytes a time takes seven calls, the last copying 1696. At the end, if the stream should end,
  // EOF is set; with trailers, NO_END_STREAM lets the trailer HEADERS frame end the stream
  // instead. With nothing left and the stream open, DEFERRED pauses it until SendBody resumes it.
  static ssize_t ReadBody(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                          void* user_data) {
    ClientStream& stream = Self(user_data).streams_[stream_id];
    const std::size_t n = std::min(length, stream.outgoing.size() - stream.sent);
    std::memcpy(buffer, stream.outgoing.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.outgoing.size() && stream.end_after_outgoing) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!stream.request_trailers.empty()) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : stream.request_trailers)
          nva.push_back(Field(name, value));
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }
};

// socket_ connects at once; the session, settings and preface follow in the body.
H2Client::H2Client(std::uint16_t port, Options options) : socket_(port), port_(port) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::OnStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // nghttp2's option is negated: auto_window_update false sets no_auto_window_update, so received
  // data is only given back through Consume.
  nghttp2_option_set_no_auto_window_update(option, options.auto_window_update ? 0 : 1);
  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_client_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // The option and callbacks are already freed, so throwing here leaks nothing.
  if (rv != 0) throw std::runtime_error("nghttp2_session_client_new2 failed");
  session_.reset(session);

  // 1000 concurrent streams is advertised to the server; an initial window size is sent only when
  // the options ask for one.
  std::vector<nghttp2_settings_entry> settings{{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
  if (options.initial_window_size) {
    settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window_size});
  }
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // Sends the connection preface and SETTINGS right away, before any request.
  Flush();
}

H2Client::~H2Client() = default;

std::int32_t H2Client::Submit(const std::string& method, const std::string& path,
                              const Fields& headers, std::optional<std::string> body,
                              bool end_stream, Fields trailers) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  Fields all{{":method", method}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : all)
    nva.push_back(Field(name, value));

  // A provider is attached when there is a body or the stream stays open; e.g. nullopt with
  // end_stream false gets one that defers at once, while nullopt with end_stream true ends the
  // stream on the HEADERS frame.
  const bool has_body = body.has_value() || !end_stream;
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::ReadBody;
  const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                                                 has_body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("nghttp2_submit_request failed");
  // Filled in after submit but before Flush: ReadBody is called only while Flush sends, so the
  // body and flags are in place by then.
  ClientStream& stream = streams_[id];
  stream.outgoing = body.value_or("");
  stream.end_after_outgoing = end_stream;
  stream.request_trailers = std::move(trailers);
  Flush();
  return id;
}

void H2Client::SendBody(std::int32_t stream_id, const std::string& data, bool end_stream) {
  ClientStream& stream = streams_[stream_id];
  stream.outgoing += data;
  stream.end_after_outgoing = end_stream;
  // Wakes a provider that returned DEFERRED, so the new bytes are sent on the next Flush.
  nghttp2_session_resume_data(session_.get(), stream_id);
  Flush();
}

void H2Client::Reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
  Flush();
}

void H2Client::Consume(std::int32_t stream_id, std::size_t bytes) {
  nghttp2_session_consume(session_.get(), stream_id, bytes);
  Flush();
}

// Takes everything the session has queued, including frames queued by callbacks while parsing
// input, and writes it in a single send.
void H2Client::Flush() {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  // Once a send fails, peer_closed_ stops further writes and makes RunUntil return false.
  if (!out.empty() && !peer_closed_ && !socket_.SendAll(out)) peer_closed_ = true;
}

bool H2Client::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Flush();
    if (done()) return true;
    if (peer_closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string input;
    // Each wait lasts at most 50ms, so queued frames are flushed and done is rechecked often even
    // while the server is quiet.
    const auto result = socket_.Receive(input, std::min(left, std::chrono::milliseconds(50)));
    if (result == TestSocket::ReadResult::kClosed) {
      peer_closed_ = true;
      // Returns done() rather than false, so a stream that finished just before the server closed
      // still counts.
      return done();
    }
    if (!input.empty()) {
      const ssize_t rv = nghttp2_session_mem_recv(
          session_.get(), reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      if (rv < 0) throw std::runtime_error("the client session failed to parse the server's bytes");
    }
  }
}

bool H2Client::RunUntilDone(std::int32_t stream_id, std::chrono::milliseconds timeout) {
  return RunUntil(
      [&] {
        const ClientStream& s = streams_[stream_id];
        // closed also counts, so a stream that ends without END_STREAM or RST_STREAM being
        // recorded does not keep the wait going until the time-out.
        return s.ended || s.reset.has_value() || s.closed;
      },
      timeout);
}

// Before the server's SETTINGS arrive this reports the protocol default of 65535, which is why
// tests wait until it changes.
std::uint32_t H2Client::PeerInitialWindowSize() const {
  return nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
}

std::uint32_t H2Client::PeerMaxConcurrentStreams() const {
  return nghttp2_session_get_remote_settings(session_.get(),
                                             NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

}  // namespace tallwick::platform::http::http2::testing
