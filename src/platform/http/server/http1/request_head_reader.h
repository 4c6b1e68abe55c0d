#pragma once

// Reads one request head out of an HTTP/1.1 connection's read buffer, with no I/O of its own: the
// caller passes a function that reads what the peer has sent without waiting. The connection and
// the parser's fuzz target run this same code.
//
// Empty lines before the request line are skipped; they count against the head's size limit, as
// does every byte of the head however many reads it took (the parser sees only what is still in
// the buffer, the reader keeps the count).

#include <cstddef>
#include <optional>
#include <span>

#include "platform/http/server/http1/read_buffer.h"
#include "platform/http/server/http1/request_parser.h"

namespace tallwick::platform::http::http1 {

class RequestHeadReader {
 public:
  static constexpr int kHeadReady = 0;
  static constexpr int kConnectionClosed = -1;
  static constexpr int kNeedMore = -2;

  RequestHeadReader(ReadBuffer& buffer, RequestParser& parser,
                    std::size_t max_header_bytes) noexcept
      : buffer_(buffer), parser_(parser), limit_(max_header_bytes) {}

  // Parses what the buffer holds, reading more through `try_read` (a callable taking the
  // std::span<char> to read into and returning the bytes read, 0 at the end of the stream, or
  // nullopt when nothing is there yet) until the head is complete. Returns kHeadReady,
  // kConnectionClosed (nothing to answer), the status to refuse the request with (400, 431, 501),
  // or kNeedMore when the head is incomplete and nothing more is there; call again once more may
  // have arrived.
  template <class TryRead>
  int Read(TryRead&& try_read) {
    for (;;) {
      const int parsed = ParseBuffered();
      if (parsed != kNeedMore) return parsed;
      // Room for one byte more than the limit allows, so that an overlong head is noticed.
      const std::span<char> space = buffer_.Prepare(limit_ + 1 - consumed_);
      if (space.empty()) return 431;
      const std::optional<std::size_t> read = try_read(space);
      if (!read) return kNeedMore;
      if (*read == 0) return kConnectionClosed;
      buffer_.Commit(*read);
    }
  }

  // Bytes of the head (and the empty lines before it) parsed so far.
  std::size_t Consumed() const noexcept { return consumed_; }

 private:
  // The head from what the buffer holds: kHeadReady, a refusal, or kNeedMore.
  int ParseBuffered();
  void SkipEmptyLines() noexcept;

  ReadBuffer& buffer_;
  RequestParser& parser_;
  std::size_t limit_;
  std::size_t consumed_ = 0;
};

}  // namespace tallwick::platform::http::http1
