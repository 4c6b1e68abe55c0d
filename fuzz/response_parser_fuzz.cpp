// Fuzzes the upstream client's HTTP/1.1 response parser the way an exchange drives it: interim
// (1xx) heads are skipped until the final one, a 101 ends the parse where the upgraded stream
// begins, the body (Content-Length, chunked or until the connection closes; none for HEAD) is
// read into the caller's buffer part by part, and the end of the stream ends a close-delimited
// body or cuts a head or body short.
//
// Each input is read twice: once in one piece into one large body buffer, once in pieces and
// into body buffers whose sizes come from the input. Both readings must give the same heads,
// body, trailers and outcome (the kind of error the exchange reports), and after a 101 the same
// bytes for the upgraded stream.
//
// Input layout:
//   byte 0     bit 0: the request was HEAD; bit 1: the request asked for an upgrade
//   byte 1     n, the number of split sizes that follow
//   n bytes    sizes (each 1-256) used in turn for the reads and the body buffers
//   the rest   the bytes the upstream sends
#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/client/response_parser.h"

namespace {

namespace beast = boost::beast;
using tallwick::platform::http::HttpHeaders;
using tallwick::platform::http::client::ResponseParser;

// As the exchange sets the parser up.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kWholeBodyBuffer = 64 * 1024;
// The kinds of error the exchange reports.
constexpr std::string_view kMalformed = "malformed response";
constexpr std::string_view kReset = "connection reset";

// What the upstream sends, handed out whole or in pieces of the given sizes.
class Upstream {
 public:
  Upstream(std::string_view bytes, std::span<const std::uint8_t> sizes)
      : bytes_(bytes), sizes_(sizes) {}

  // The next piece appended to `into`; false at the end of the stream.
  bool Fill(std::string& into) {
    if (position_ == bytes_.size()) return false;
    const std::size_t size = std::min(bytes_.size() - position_, NextSize(bytes_.size()));
    into.append(bytes_.substr(position_, size));
    position_ += size;
    return true;
  }
  std::size_t NextSize(std::size_t whole) {
    return sizes_.empty() ? whole : sizes_[next_++ % sizes_.size()] + 1u;
  }
  std::string_view Rest() const { return bytes_.substr(position_); }

 private:
  std::string_view bytes_;
  std::span<const std::uint8_t> sizes_;
  std::size_t next_ = 0;
  std::size_t position_ = 0;
};

struct Observed {
  std::string log;
  void Add(std::string_view key, std::string_view value) {
    log.append(key).append("=").append(value).append("\n");
  }
  void AddFields(std::string_view kind, const HttpHeaders& fields) {
    for (const auto& [name, value] : fields)
      Add(std::string(kind) + " " + name, value);
  }
};

class Exchange {
 public:
  Exchange(std::string_view bytes, std::span<const std::uint8_t> sizes, bool head, bool upgrade)
      : upstream_(bytes, sizes), head_(head), upgrade_(upgrade) {}

  Observed Run() {
    if (ReadHead()) ReadBody();
    return std::move(seen_);
  }

 private:
  void NewParser() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_) parser_->skip(true);
  }

  bool ReadHead() {
    NewParser();
    for (;;) {
      while (!parser_->is_header_done()) {
        if (!buffer_.empty()) {
          beast::error_code error;
          const std::size_t n = parser_->put(boost::asio::buffer(buffer_), error);
          buffer_.erase(0, n);
          if (!error && n > 0) continue;
          if (error && error != beast::http::error::need_more) {
            seen_.Add("outcome", kMalformed);
            return false;
          }
        }
        if (!upstream_.Fill(buffer_)) {
          // Cut short or never started: how a bad head ends may depend on the reads (Beast looks
          // at a head in full once its end has arrived, or at once when one read brought its
          // first line), but both are a malformed response to the exchange.
          seen_.Add("outcome", parser_->got_some() || !buffer_.empty() ? kMalformed : kReset);
          return false;
        }
      }
      const int status = parser_->Status();
      if (status == 101 && !upgrade_) {
        seen_.Add("outcome", kMalformed);
        return false;
      }
      if (status >= 100 && status < 200 && status != 101) {
        seen_.Add("interim", std::to_string(status));
        NewParser();
        continue;
      }
      seen_.Add("status", std::to_string(status));
      seen_.Add("version", std::to_string(parser_->Version()));
      seen_.Add("reason", parser_->Reason());
      seen_.AddFields("field", parser_->Fields());
      if (status == 101) {
        seen_.Add("upgraded stream", buffer_ + std::string(upstream_.Rest()));
        return false;
      }
      return true;
    }
  }

  // One body read as the exchange makes it from what is buffered; nullopt when it must wait.
  std::optional<std::size_t> TryReadBody(std::span<char> output) {
    for (;;) {
      if (parser_->is_done()) return 0;
      if (buffer_.empty()) return std::nullopt;
      parser_->SetBodyOutput(output);
      beast::error_code error;
      const std::size_t n = parser_->put(boost::asio::buffer(buffer_), error);
      buffer_.erase(0, n);
      const std::size_t written = parser_->Produced();
      if (error == beast::http::error::need_buffer) error = {};
      if (error && error != beast::http::error::need_more) throw beast::system_error(error);
      if (written > 0) return written;
      if (parser_->is_done()) return 0;
      if (error || n == 0) return std::nullopt;
    }
  }

  void ReadBody() {
    std::string body;
    std::string output;
    try {
      for (;;) {
        output.assign(std::min(upstream_.NextSize(kWholeBodyBuffer), kWholeBodyBuffer), '\0');
        const std::optional<std::size_t> n = TryReadBody(output);
        if (n && *n == 0) break;
        if (n) {
          body.append(output.data(), *n);
          continue;
        }
        if (!upstream_.Fill(buffer_)) {
          beast::error_code error;
          parser_->put_eof(error);
          if (error) {
            seen_.Add("outcome", kReset);
            seen_.Add("body", body);
            return;
          }
          break;
        }
      }
    } catch (const beast::system_error&) {
      seen_.Add("outcome", kMalformed);
      seen_.Add("body", body);
      return;
    }
    seen_.Add("outcome", "complete");
    seen_.Add("body", body);
    seen_.AddFields("trailer", parser_->Trailers());
    seen_.Add("keep-alive", parser_->keep_alive() && !parser_->need_eof() ? "yes" : "no");
  }

  Upstream upstream_;
  bool head_;
  bool upgrade_;
  std::string buffer_;
  std::optional<ResponseParser> parser_;
  Observed seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool head = (data[0] & 1) != 0;
  const bool upgrade = (data[0] & 2) != 0;
  const std::size_t count = std::min<std::size_t>(data[1], size - 2);
  const std::span<const std::uint8_t> sizes(data + 2, count);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2 + count, size - 2 - count);

  const Observed whole = Exchange(bytes, {}, head, upgrade).Run();
  if (sizes.empty()) return 0;
  const Observed pieces = Exchange(bytes, sizes, head, upgrade).Run();
  if (whole.log != pieces.log) {
    std::fprintf(stderr, "Read whole:\n%s\nRead in pieces:\n%s\n", whole.log.c_str(),
                 pieces.log.c_str());
    std::abort();
  }
  return 0;
}
