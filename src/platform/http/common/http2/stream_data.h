#pragma once

// A stream's body on either side of an HTTP/2 connection, as the session core moves it.
//
// OutboundData is what nghttp2's data provider reads: a writer lends its bytes and waits until
// nghttp2 has framed all of them within the peer's windows; the provider defers while nothing is
// lent, and once the writer has finished it ends the stream, after a trailer block if there is
// one. InboundData holds received DATA the reader has not taken yet; its flow-control credit goes
// back to the peer only as the reader takes the bytes, so a slow reader holds the sender back.

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/async/async_event.h"
#include "platform/http/common/byte_queue.h"
#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http::http2 {

class Http2SessionCore;

class OutboundData {
 public:
  explicit OutboundData(const boost::asio::any_io_executor& executor) : taken_(executor) {}

  // Lends `data` to the provider; it must stay valid until Pending() is false or Withdraw().
  void Lend(std::span<const char> data) noexcept { pending_ = data; }
  // Takes back what nghttp2 has not framed.
  void Withdraw() noexcept { pending_ = {}; }
  bool Pending() const noexcept { return !pending_.empty(); }
  // No bytes follow the ones lent; `trailers` (empty: none) go out in a block of their own.
  void Finish(const HttpHeaders* trailers);
  bool Finished() const noexcept { return finished_; }

  // Returns once every lent byte has been taken, or Wake was called.
  boost::asio::awaitable<void> WaitTakenAsync() { return taken_.WaitAsync(); }
  void Wake() noexcept { taken_.Set(); }

  // The data provider's read: copies up to `length` lent bytes into `buffer` and returns how many;
  // at the end sets the flags that end the stream (submitting the trailers); defers while nothing
  // is lent.
  ssize_t Provide(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                  std::size_t length, std::uint32_t* flags);

 private:
  std::span<const char> pending_;
  bool finished_ = false;
  std::optional<HttpHeaders> trailers_;
  async::AsyncEvent taken_;
};

// A data provider that calls `(source.*Read)(buffer, length, flags)`.
template <class Source, ssize_t (Source::*Read)(std::uint8_t*, std::size_t, std::uint32_t*)>
nghttp2_data_provider DataProviderFor(Source& source) noexcept {
  nghttp2_data_provider provider{};
  provider.source.ptr = &source;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source* from,
                              void*) -> ssize_t {
    return (static_cast<Source*>(from->ptr)->*Read)(buffer, length, flags);
  };
  return provider;
}

class InboundData {
 public:
  void Append(std::span<const char> data) { bytes_.Append(data); }
  bool Empty() const noexcept { return bytes_.Empty(); }
  // Moves up to out.size() bytes into `out` and reopens the windows by as many.
  std::size_t Read(Http2SessionCore& session, std::int32_t stream_id, std::span<char> out) noexcept;
  // Drops what is buffered and reopens the windows by as much.
  void Discard(Http2SessionCore& session, std::int32_t stream_id) noexcept;

 private:
  ByteQueue bytes_;
};

}  // namespace tallwick::platform::http::http2
