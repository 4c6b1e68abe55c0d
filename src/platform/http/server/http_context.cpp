#include "platform/http/server/http_context.h"

namespace tallwick::platform::http {

std::string_view ToString(HttpVersion version) noexcept {
  switch (version) {
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2";
  }
  return "HTTP/1.1";
}

}  // namespace tallwick::platform::http
