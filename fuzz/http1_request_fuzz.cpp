// Fuzzes the HTTP/1.1 request parser the way a connection drives it: heads are read through
// RequestHeadReader out of a ReadBuffer and chunked bodies parsed with ParseChunkedBody (the
// server's own code), Content-Length bodies are read past, several requests share one buffer,
// and the buffer's pooled blocks pass from one connection to the next.
//
// Each input is read twice: once with every read as large as the buffer allows, once split into
// reads whose sizes come from the input (with a "nothing there yet" between them, as a socket
// would answer). Both readings must serve the same requests with the same heads, trailers and
// bodies, and every origin-form head's authority must be its own Host field: a parser that keeps
// a view into the buffer past the moment it moves reads other bytes on one of them, which shows
// even without AddressSanitizer.
//
// Input layout:
//   byte 0     the head size limit (one of kLimits) and whether the connection is TLS
//   byte 1     n, the number of split sizes that follow
//   n bytes    read sizes, used in turn (0-199: 1-200 bytes; 200-255: multiples of 1 KiB)
//   the rest   the bytes the client sends; "\xfe\xfe" and a byte k stand for 64 * k bytes of "x",
//              so that small inputs still reach heads around the buffer's block size
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server/http1/chunked_body.h"
#include "platform/http/server/http1/read_buffer.h"
#include "platform/http/server/http1/request_head_reader.h"
#include "platform/http/server/http1/request_parser.h"
#include "platform/http/server/http_context.h"

namespace {

using namespace tallwick::platform::http;
using http1::ReadBuffer;
using http1::RequestHeadReader;
using http1::RequestParser;

constexpr std::array<std::size_t, 8> kLimits = {64, 1024, 4096, 8191, 8192, 8193, 16384, 32 * 1024};
constexpr int kMaxRequestsPerConnection = 16;

// What the client sends, handed out in reads of the given sizes.
class Peer {
 public:
  Peer(std::string_view bytes, std::span<const std::uint8_t> splits)
      : bytes_(bytes), splits_(splits) {}

  // As a socket that never waits: bytes, 0 at the end, nullopt when nothing is there yet.
  std::optional<std::size_t> TryRead(std::span<char> into) {
    if (waiting_) {
      waiting_ = false;
      return std::nullopt;
    }
    if (position_ == bytes_.size()) return 0;
    std::size_t size = std::min(into.size(), bytes_.size() - position_);
    if (!splits_.empty()) {
      const std::uint8_t split = splits_[next_split_++ % splits_.size()];
      size = std::min<std::size_t>(size, split < 200 ? split + 1u : (split - 199u) * 1024u);
      waiting_ = true;
    }
    std::copy_n(bytes_.data() + position_, size, into.data());
    position_ += size;
    return size;
  }

 private:
  std::string_view bytes_;
  std::span<const std::uint8_t> splits_;
  std::size_t next_split_ = 0;
  std::size_t position_ = 0;
  bool waiting_ = false;
};

// Everything one reading observed, compared between the two readings.
struct Observed {
  std::string log;

  void Add(std::string_view key, std::string_view value) {
    log.append(key).append("=").append(value).append("\n");
  }
};

// Reads a head through the server's head reader, retrying after "nothing there yet".
int ReadHead(RequestHeadReader& reader, Peer& peer) {
  for (;;) {
    const int outcome = reader.Read([&peer](std::span<char> into) { return peer.TryRead(into); });
    if (outcome != RequestHeadReader::kNeedMore) return outcome;
  }
}

// Reads a Content-Length body past, first from the buffer, then from the peer.
bool SkipLengthBody(ReadBuffer& buffer, Peer& peer, std::uint64_t length, Observed& seen) {
  std::string body;
  while (length > 0) {
    if (buffer.Empty()) {
      const std::span<char> space = buffer.Prepare(ReadBuffer::kBlockSize);
      const std::optional<std::size_t> read = peer.TryRead(space);
      if (!read) continue;
      if (*read == 0) return false;
      buffer.Commit(*read);
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.Size()));
    body.append(buffer.Data().data(), take);
    buffer.Consume(take);
    length -= take;
  }
  seen.Add("body", body);
  return true;
}

// Reads a chunked body with the connection's parse step.
bool ReadChunkedBody(ReadBuffer& buffer, Peer& peer, RequestParser& parser, std::size_t limit,
                     Observed& seen) {
  std::array<char, 700> out;
  std::string body;
  for (;;) {
    const http1::ChunkedBodyPart part = http1::ParseChunkedBody(buffer, parser, out);
    body.append(out.data(), part.produced);
    if (part.done) break;
    if (part.produced > 0) continue;
    if (part.malformed) {
      seen.Add("body", "malformed");
      return false;
    }
    const std::span<char> space = buffer.Prepare(limit + http1::kChunkFramingSlack);
    if (space.empty()) {
      seen.Add("body", "framing too long");
      return false;
    }
    const std::optional<std::size_t> read = peer.TryRead(space);
    if (!read) continue;
    if (*read == 0) return false;
    buffer.Commit(*read);
  }
  seen.Add("body", body);
  return true;
}

void Describe(const HttpRequest& request, const HttpHeaders& trailers, Observed& seen) {
  seen.Add("method", request.method);
  seen.Add("target", request.raw_target);
  seen.Add("path", request.path);
  seen.Add("query", request.query);
  seen.Add("authority", request.authority);
  seen.Add("version", ToString(request.version));
  for (const auto& [name, value] : request.headers)
    seen.Add("field " + name, value);
  for (const auto& [name, value] : trailers)
    seen.Add("trailer " + name, value);
}

// One connection: requests until the input ends, a request is refused or the connection would
// close.
Observed Serve(std::string_view bytes, std::span<const std::uint8_t> splits, std::size_t limit,
               bool tls) {
  Observed seen;
  Peer peer(bytes, splits);
  ReadBuffer buffer;
  for (int i = 0; i < kMaxRequestsPerConnection; ++i) {
    HttpRequest request;
    HttpHeaders trailers;
    RequestParser parser(request, trailers, limit, tls);
    RequestHeadReader reader(buffer, parser, limit);
    // Only whether a head was served is compared: how a bad head ends may depend on the reads
    // (the parser looks at a head in full only once its end has arrived, so a read that brought
    // all of it may meet a bad field that piecewise reads never parse before the limit or the
    // end of the stream).
    if (ReadHead(reader, peer) != RequestHeadReader::kHeadReady) {
      seen.Add("outcome", "not served");
      break;
    }
    if (reader.Consumed() > limit) std::abort();  // a head past the limit was accepted
    // An origin-form request's authority is the Host field the request itself holds, not bytes
    // from elsewhere.
    if (request.raw_target.starts_with('/')) {
      const std::optional<std::string_view> host = request.headers.Get("Host");
      if (host.value_or("") != request.authority) std::abort();
    }
    bool body_read = true;
    if (parser.chunked()) {
      body_read = ReadChunkedBody(buffer, peer, parser, limit, seen);
    } else if (const auto length = parser.content_length()) {
      body_read = SkipLengthBody(buffer, peer, *length, seen);
    }
    Describe(request, trailers, seen);
    if (!body_read || !parser.keep_alive()) break;
    buffer.ReleaseIfEmpty();
  }
  return seen;
}

// "\xfe\xfe" and k stand for 64 * k bytes of "x".
std::string Expand(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i + 2 < input.size() && input[i] == '\xfe' && input[i + 1] == '\xfe') {
      out.append(64u * static_cast<std::uint8_t>(input[i + 2]), 'x');
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = kLimits[data[0] % kLimits.size()];
  const bool tls = (data[0] & 0x80) != 0;
  const std::size_t split_count = std::min<std::size_t>(data[1], size - 2);
  const std::span<const std::uint8_t> splits(data + 2, split_count);
  const std::string bytes = Expand(std::string_view(
      reinterpret_cast<const char*>(data) + 2 + split_count, size - 2 - split_count));

  const Observed whole = Serve(bytes, {}, limit, tls);
  if (splits.empty()) return 0;
  const Observed split = Serve(bytes, splits, limit, tls);
  if (whole.log != split.log) {
    std::fprintf(stderr, "Read whole:\n%s\nRead in pieces:\n%s\n", whole.log.c_str(),
                 split.log.c_str());
    std::abort();
  }
  return 0;
}
