#pragma once

// The client side of one HTTP/2 connection: an nghttp2 client session driven over the
// connection's transport by the shared session core (its read and write loops), with many streams
// at once. Each stream is one exchange and is the state of its HttpClientResponse: the response
// head and body arrive into it, and a body pump of its own feeds the request body to the shared
// data provider, one part at a time. Response windows reopen only as the reader takes the bytes,
// so a slow reader holds the upstream back. Everything runs on the connection's executor; nothing
// is locked. Internal to the client.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/async/async_event.h"
#include "platform/http/client/response_state.h"
#include "platform/http/client/upstream_connection.h"
#include "platform/http/common/http2/session_core.h"
#include "platform/http/common/http2/stream_data.h"

namespace tallwick::platform::http::client {

class Http2ClientStream;

// What a stream opens with: pseudo-header values and the regular fields, lower-cased and without
// the connection-specific ones. Built once per request.
struct Http2RequestHead {
  std::string_view method;
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  // Names and values; the names already in lower case.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

class Http2ClientConnection final : public std::enable_shared_from_this<Http2ClientConnection>,
                                    private http2::Http2SessionEvents {
 public:
  using Clock = std::chrono::steady_clock;

  // Called once the connection closed, so its pool forgets it.
  using ClosedCallback = std::function<void(Http2ClientConnection&)>;

  Http2ClientConnection(std::unique_ptr<UpstreamConnection> connection, ClosedCallback on_closed);
  ~Http2ClientConnection();
  Http2ClientConnection(const Http2ClientConnection&) = delete;
  Http2ClientConnection& operator=(const Http2ClientConnection&) = delete;

  // Sends the preface and SETTINGS and starts the loops. Throws std::bad_alloc.
  void Start();

  // Whether a new stream may open here now: open, no GOAWAY either way, below the peer's limit of
  // concurrent streams, and younger than the handler's connection lifetime.
  bool CanOpenStream(Clock::time_point now) const noexcept;
  bool IsClosed() const noexcept { return session_.IsClosed(); }
  std::size_t ActiveStreams() const noexcept { return streams_.size(); }
  const UpstreamConnection& Connection() const noexcept { return *connection_; }

  // Opens a stream for the request. `body` (optional) is sent by the stream's pump. Throws
  // HttpRequestError when nghttp2 refuses the stream.
  std::shared_ptr<Http2ClientStream> OpenStream(const Http2RequestHead& head,
                                                std::unique_ptr<HttpBodySource> body);

  // GOAWAY(NO_ERROR); the open streams finish, then the connection closes.
  void Shutdown() noexcept;
  // Closes at once; open streams fail with a reset.
  void Close() noexcept;

  // ---- for the streams ----
  http2::Http2SessionCore& Session() noexcept { return session_; }
  nghttp2_session* Native() const noexcept { return session_.Native(); }
  const boost::asio::any_io_executor& Executor() const noexcept { return executor_; }
  void WakeWriter() noexcept { session_.WakeWriter(); }
  void OnStreamFinished(std::int32_t id);

 private:
  // Runs one of the session core's loops; its end, however it ends, closes the connection.
  static boost::asio::awaitable<void> RunLoopAsync(std::shared_ptr<Http2ClientConnection> self,
                                                   boost::asio::awaitable<void> loop);
  static boost::asio::awaitable<void> IdleWatchAsync(std::shared_ptr<Http2ClientConnection> self);
  Http2ClientStream* Find(std::int32_t id) const noexcept;

  // Http2SessionEvents.
  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) override;
  int OnFrameRecv(const nghttp2_frame& frame) override;
  bool OnDataChunk(std::int32_t stream_id, std::span<const char> data) override;
  int OnFrameNotSend(const nghttp2_frame& frame, int error) override;
  int OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) override;
  // Runs what callbacks recorded during the last nghttp2 call.
  void ProcessEvents() override;
  bool OnInputFailed(ssize_t error) override;
  bool OnSessionDone() override { return false; }

  std::unique_ptr<UpstreamConnection> connection_;
  ClosedCallback on_closed_;
  const boost::asio::any_io_executor executor_;
  // Declared before the session: nghttp2_session_del runs first and calls nothing back.
  std::unordered_map<std::int32_t, std::shared_ptr<Http2ClientStream>> streams_;
  http2::Http2SessionCore session_;
  std::vector<std::int32_t> closed_streams_;
  boost::asio::steady_timer idle_timer_;
  Clock::time_point idle_since_;
  bool goaway_ = false;            // sent or received: no new streams
  bool peer_spoke_http2_ = false;  // the server's SETTINGS arrived
  bool not_http2_ = false;         // what came first was not HTTP/2
};

// One exchange on an HTTP/2 connection.
class Http2ClientStream final : public HttpClientResponse::State,
                                public std::enable_shared_from_this<Http2ClientStream> {
 public:
  Http2ClientStream(std::shared_ptr<Http2ClientConnection> connection,
                    std::unique_ptr<HttpBodySource> body);
  ~Http2ClientStream() override;

  std::int32_t Id() const noexcept { return id_; }
  // Starts the body pump (after the stream got its id).
  void Start(std::int32_t id);
  // Resets the stream when the request's token is cancelled, even between reads.
  void WatchCancellation();
  // Waits for the final response head. Throws HttpRequestError (reset, refused, closed), or what
  // the body source threw.
  boost::asio::awaitable<void> WaitHeadAsync();

  boost::asio::awaitable<std::size_t> ReadBodyPartAsync(std::span<char> buffer) override;
  std::optional<std::size_t> TryReadBufferedBody(std::span<char> buffer) override;
  // RST_STREAM(CANCEL) unless the stream has ended.
  void Abort() noexcept override;
  boost::asio::awaitable<void> StopRequestBodyAsync() override;

  // ---- for the connection's callbacks ----
  // False when the fields grow past the limit: the stream is then reset.
  bool OnHeader(std::string_view name, std::string_view value);
  void OnHeadersEnd(bool end_stream);
  void OnData(std::span<const char> data);
  void OnRemoteEnd() noexcept;
  void OnClosed(std::uint32_t error_code, bool not_processed) noexcept;
  // The connection closed under the stream; `not_http2` when the server never spoke HTTP/2.
  void OnConnectionLost(bool not_http2) noexcept;
  bool HeadReceived() const noexcept { return head_done_; }
  // nghttp2's data provider: the request body part by part.
  ssize_t ProvideData(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);
  bool WantsBodyProvider() const noexcept { return body_ != nullptr; }
  // After a refusal: hands the body source back unless some of it was taken already (true when
  // the request can go out again).
  bool TakeBackBody(std::unique_ptr<HttpBodySource>& body) noexcept;
  // Stops a request body still being sent; the pump lets go of the source when it ends.
  void StopPump() noexcept;

 private:
  struct Pump;
  static boost::asio::awaitable<void> PumpAsync(std::shared_ptr<Http2ClientStream> self);
  // Hands back the window of DATA that will never be read.
  void DropReceived() noexcept;
  [[noreturn]] void ThrowFailure() const;

  std::shared_ptr<Http2ClientConnection> connection_;
  std::int32_t id_ = 0;

  // ---- response ----
  bool head_done_ = false;
  bool remote_ended_ = false;
  bool closed_ = false;
  bool aborted_ = false;
  std::uint32_t error_code_ = 0;
  bool not_processed_ = false;
  bool not_http2_ = false;
  bool too_large_ = false;
  std::size_t field_bytes_ = 0;
  http2::InboundData received_;
  async::AsyncEvent readable_;

  // ---- request body ----
  std::unique_ptr<HttpBodySource> body_;
  std::unique_ptr<Pump> pump_;
  async::CancellationRegistration on_cancel_;
};

}  // namespace tallwick::platform::http::client
