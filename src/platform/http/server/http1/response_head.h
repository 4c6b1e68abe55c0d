#pragma once

// The status line and header block of an HTTP/1.1 response. The server owns the framing and
// connection fields (Content-Length, Transfer-Encoding, Connection, Keep-Alive): those a handler
// set are replaced by the ones the server decided. A Date field is added unless the handler set
// one; no Server field is ever added.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http::http1 {

enum class ConnectionField { None, Close, KeepAlive, Upgrade };

struct ResponseHeadFields {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  ConnectionField connection = ConnectionField::None;
};

// The reason phrase of a status code; empty for codes without a registered one.
std::string_view ReasonPhrase(int status) noexcept;

// Appends the head to `out`. Throws InvalidOperationError for a status outside 100-999 or a
// header name or value that cannot be sent (not a token; CR, LF or NUL in a value).
void AppendResponseHead(std::string& out, int status, const HttpHeaders& headers,
                        const ResponseHeadFields& fields);

// Appends trailer fields and the blank line that ends a chunked body.
void AppendTrailers(std::string& out, const HttpHeaders* trailers);

// The value of a Content-Length field: digits only, no overflow.
std::optional<std::uint64_t> ParseContentLength(std::string_view value) noexcept;

}  // namespace tallwick::platform::http::http1
