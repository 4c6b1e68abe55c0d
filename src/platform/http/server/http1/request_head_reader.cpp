#include "platform/http/server/http1/request_head_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace tallwick::platform::http::http1 {

namespace beast_http = boost::beast::http;

void RequestHeadReader::SkipEmptyLines() noexcept {
  for (;;) {
    const std::span<const char> data = buffer_.Data();
    std::size_t line = 0;
    if (!data.empty() && data[0] == '\n') {
      line = 1;
    } else if (data.size() >= 2 && data[0] == '\r' && data[1] == '\n') {
      line = 2;
    } else {
      return;  // the request line, a lone CR the next read may complete, or nothing yet
    }
    buffer_.Consume(line);
    consumed_ += line;
  }
}

int RequestHeadReader::ParseBuffered() {
  if (!parser_.got_some()) {
    SkipEmptyLines();
    if (consumed_ > limit_) return 400;  // nothing but empty lines
    const std::span<const char> data = buffer_.Data();
    if (data.empty() || (data.size() == 1 && data[0] == '\r')) return kNeedMore;
  }
  while (!buffer_.Empty()) {
    boost::beast::error_code error;
    const std::span<const char> data = buffer_.Data();
    const std::size_t used =
        parser_.put(boost::asio::const_buffer(data.data(), data.size()), error);
    buffer_.Consume(used);
    consumed_ += used;
    if (error == beast_http::error::header_limit) return 431;
    if (error && error != beast_http::error::need_more) return parser_.RefusalStatus();
    if (parser_.is_header_done()) return consumed_ > limit_ ? 431 : kHeadReady;
    if (error || used == 0) break;
  }
  // The parser keeps the unparsed rest of the head in the buffer until it is complete.
  return consumed_ + buffer_.Size() > limit_ ? 431 : kNeedMore;
}

}  // namespace tallwick::platform::http::http1
