/*
 * Writes a response head and the end of a chunked body into a caller's string, and parses a
 * Content-Length value. AppendResponseHead writes the status line, then copies the handler's
 * fields once CheckField accepts each one, dropping those that RoleOf marks as the server's. It
 * adds Date when the handler set none, then writes the framing and Connection fields from
 * ResponseHeadFields and the blank line. A bad name or value throws partway through, leaving in
 * `out` whatever was appended before it.
 */
#include "platform/http/server/http1/response_head.h"

#include <array>
#include <charconv>

#include "platform/core/errors.h"
#include "platform/http/common/http_chars.h"
#include "platform/http/common/http_date.h"

namespace tallwick::platform::http::http1 {
namespace {

// Every field written, trailers included, passes here first, so a name or value that cannot be
// sent throws instead of reaching the peer.
void CheckField(std::string_view name, std::string_view value) {
  if (!IsToken(name)) {
    throw InvalidOperationError("Invalid response header name '" + std::string(name) + "'.");
  }
  if (!IsSafeFieldValue(value)) {
    throw InvalidOperationError("Invalid character in the value of response header '" +
                                std::string(name) + "'.");
  }
}

enum class FieldRole { Other, ServerOwned, Date };

// Content-Length, Transfer-Encoding, Connection and Keep-Alive are the server's; Date is the
// handler's to set. One look at the length and first letter settles most names.
FieldRole RoleOf(std::string_view name) noexcept {
  // Switching on the length first means most names need no comparison at all. For example,
  // "Server" (6 letters) goes straight to Other, and "content-length" (14) is compared once,
  // ignoring case.
  switch (name.size()) {
    case 4:
      return EqualsIgnoreCase(name, "Date") ? FieldRole::Date : FieldRole::Other;
    case 10:
      return EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Keep-Alive")
                 ? FieldRole::ServerOwned
                 : FieldRole::Other;
    case 14:
      return EqualsIgnoreCase(name, "Content-Length") ? FieldRole::ServerOwned : FieldRole::Other;
    case 17:
      return EqualsIgnoreCase(name, "Transfer-Encoding") ? FieldRole::ServerOwned
                                                         : FieldRole::Other;
    default:
      return FieldRole::Other;
  }
}

void AppendNumber(std::string& out, std::uint64_t value) {
  // 24 chars hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room
  // here.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string_view ReasonPhrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void AppendResponseHead(std::string& out, int status, const HttpHeaders& headers,
                        const ResponseHeadFields& fields) {
  // The status line needs three digits, so 99 or 1000 throw before anything is appended.
  if (status < 100 || status > 999) {
    throw InvalidOperationError("Invalid response status " + std::to_string(status) + ".");
  }
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  // A code without a phrase, such as 299, still gets its space and an empty reason: "HTTP/1.1 299
  // \r\n".
  out.append(ReasonPhrase(status));
  out.append("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : headers) {
    CheckField(name, value);
    const FieldRole role = RoleOf(name);
    // The handler's Content-Length, Transfer-Encoding, Connection and Keep-Alive are dropped here
    // and replaced below by what `fields` says.
    if (role == FieldRole::ServerOwned) continue;
    has_date = has_date || role == FieldRole::Date;
    AppendField(out, name, value);
  }
  // A Date field from the handler, matched ignoring case, suppresses this one; otherwise the
  // current time is sent.
  if (!has_date) AppendField(out, "Date", CurrentHttpDate());
  if (fields.content_length) {
    out.append("Content-Length: ");
    AppendNumber(out, *fields.content_length);
    out.append("\r\n");
  }
  if (fields.chunked) out.append("Transfer-Encoding: chunked\r\n");
  switch (fields.connection) {
    case ConnectionField::None:
      break;
    case ConnectionField::Close:
      out.append("Connection: close\r\n");
      break;
    case ConnectionField::KeepAlive:
      out.append("Connection: keep-alive\r\n");
      break;
    case ConnectionField::Upgrade:
      out.append("Connection: Upgrade\r\n");
      break;
  }
  out.append("\r\n");
}

void AppendTrailers(std::string& out, const HttpHeaders* trailers) {
  // The zero-size last chunk comes first, then any trailer fields, then the blank line; with null
  // trailers the result is "0\r\n\r\n".
  out.append("0\r\n");
  if (trailers != nullptr) {
    for (const auto& [name, value] : *trailers) {
      CheckField(name, value);
      AppendField(out, name, value);
    }
  }
  out.append("\r\n");
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) noexcept {
  // Spaces and tabs around the digits are allowed; for example, " 42\t" gives 42.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  std::uint64_t length = 0;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), length);
  // from_chars accepts no sign and must use every byte, so "4 2", "+5", "" and any value above
  // 2^64-1 all give nullopt.
  if (value.empty() || result.ec != std::errc() || result.ptr != value.data() + value.size()) {
    return std::nullopt;
  }
  return length;
}

}  // namespace tallwick::platform::http::http1
