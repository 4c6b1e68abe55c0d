#pragma once

// A small HTTP/2 client for tests that need control at the stream level: an nghttp2 client
// session over a blocking socket, pumped from the test thread by RunUntil. Request bodies can be
// streamed in chunks, the receive window can be left closed (no automatic WINDOW_UPDATE) to
// play a slow reader, and streams can be reset.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_socket.h"

namespace tallwick::platform::http::http2::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ClientStream {
  // Response.
  int status = 0;
  std::vector<int> informational;  // 1xx statuses
  Fields headers;
  Fields trailers;
  std::string body;
  bool ended = false;                  // END_STREAM received
  std::optional<std::uint32_t> reset;  // RST_STREAM received, with its code
  bool closed = false;
  bool receiving_trailers = false;

  // Request body still to send.
  std::string outgoing;
  std::size_t sent = 0;
  bool end_after_outgoing = false;
  Fields request_trailers;

  std::optional<std::string> Header(const std::string& name) const;
  std::optional<std::string> Trailer(const std::string& name) const;
};

class H2Client {
 public:
  struct Options {
    // False: received DATA is never acknowledged unless Consume() is called.
    bool auto_window_update = true;
    // SETTINGS_INITIAL_WINDOW_SIZE the client announces, when set.
    std::optional<std::uint32_t> initial_window_size;

    // A client that reads nothing unless told to, with an optional receive window.
    static Options NonReading(std::optional<std::uint32_t> window = std::nullopt) {
      Options options;
      options.auto_window_update = false;
      options.initial_window_size = window;
      return options;
    }
  };

  explicit H2Client(std::uint16_t port) : H2Client(port, Options{}) {}
  H2Client(std::uint16_t port, Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Submits a request. `body`: nullopt ends the stream with the headers; otherwise it is sent,
  // and the stream ends after it when `end_stream`, else stays open for SendBody.
  std::int32_t Submit(const std::string& method, const std::string& path,
                      const Fields& headers = {}, std::optional<std::string> body = std::nullopt,
                      bool end_stream = true, Fields trailers = {});
  std::int32_t Get(const std::string& path, const Fields& headers = {}) {
    return Submit("GET", path, headers);
  }
  // More request body; `end_stream` ends the stream after it (with the submitted trailers).
  void SendBody(std::int32_t stream_id, const std::string& data, bool end_stream);
  void Reset(std::int32_t stream_id, std::uint32_t error_code);
  // Opens the receive windows for `bytes` of DATA received on the stream.
  void Consume(std::int32_t stream_id, std::size_t bytes);

  // Pumps the connection until `done()` holds, the server closed, or the deadline passed.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  // Pumps until the stream has ended or was reset (or closed by the connection's end).
  bool RunUntilDone(std::int32_t stream_id,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

  ClientStream& Stream(std::int32_t stream_id) { return streams_[stream_id]; }
  bool PeerClosed() const noexcept { return peer_closed_; }
  std::optional<std::uint32_t> GoAwayCode() const noexcept { return goaway_code_; }
  std::int32_t GoAwayLastStreamId() const noexcept { return goaway_last_stream_id_; }
  std::uint32_t PeerInitialWindowSize() const;
  std::uint32_t PeerMaxConcurrentStreams() const;
  TestSocket& Socket() noexcept { return socket_; }

 private:
  struct Callbacks;
  void Flush();

  TestSocket socket_;
  std::uint16_t port_;
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_{nullptr,
                                                                        &nghttp2_session_del};
  std::map<std::int32_t, ClientStream> streams_;
  bool peer_closed_ = false;
  std::optional<std::uint32_t> goaway_code_;
  std::int32_t goaway_last_stream_id_ = -1;
};

}  // namespace tallwick::platform::http::http2::testing
