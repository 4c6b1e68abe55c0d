#pragma once

// The parse step of a chunked request body, with no I/O of its own: the connection reads into the
// buffer (waiting as its rate limits say), this turns what the buffer holds into body data. The
// connection and the parser's fuzz target run this same code.

#include <cstddef>
#include <span>

#include "platform/http/server/http1/read_buffer.h"
#include "platform/http/server/http1/request_parser.h"

namespace tallwick::platform::http::http1 {

// Room for a chunk header or the trailer section beyond the request head limit: the buffer may
// hold this much unparsed framing before the body is refused.
inline constexpr std::size_t kChunkFramingSlack = 4096;

struct ChunkedBodyPart {
  std::size_t produced = 0;  // body bytes written to the output
  bool done = false;         // the last chunk and the trailers are parsed
  bool malformed = false;    // the body breaks the chunked coding
};

// Parses what the buffer holds into `out`, up to the first body data or the end of the body.
// Nothing produced and neither flag set: the buffer holds no complete piece of framing; read more.
ChunkedBodyPart ParseChunkedBody(ReadBuffer& buffer, RequestParser& parser, std::span<char> out);

}  // namespace tallwick::platform::http::http1
