/*
 * Implements the parts of HttpContext that every protocol shares: the version names, the request
 * identifier, and the local-reply record. Reply, Redirect and Refuse only overwrite that record,
 * so the last call wins. Nothing goes to the peer until SendLocalReplyAsync reads the record and
 * either drops the request, aborts it, or sends an empty-bodied response through the protocol's
 * own CompleteAsync.
 */
#include "platform/http/server/http_context.h"

#include <charconv>
#include <utility>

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
  // Reached only for a value outside the three enumerators; it falls back to the HTTP/1.1 name.
  return "HTTP/1.1";
}

std::string HttpContext::RequestIdentifier() const {
  char text[32];
  char* const end = text + sizeof(text);
  // to_chars writes lower-case base-16 digits, so the loop below upper-cases them: connection 42
  // and request 3 give "2a:3", then "2A:3".
  auto written = std::to_chars(text, end, Connection().id, 16);
  *written.ptr = ':';
  written = std::to_chars(written.ptr + 1, end, request_number_, 16);
  std::string identifier(text, written.ptr);
  for (char& c : identifier) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return identifier;
}

void HttpContext::Reply(HttpStatus status, EarlierFields earlier_fields) {
  local_reply_.kind = LocalReply::Kind::Status;
  local_reply_.status = status;
  local_reply_.earlier_fields = earlier_fields;
  // Clears a location left by an earlier Redirect, so a later status reply carries no Location
  // field.
  local_reply_.location.clear();
}

void HttpContext::Redirect(std::string location, HttpStatus status) {
  local_reply_.kind = LocalReply::Kind::Redirect;
  local_reply_.status = status;
  local_reply_.earlier_fields = EarlierFields::Keep;
  local_reply_.location = std::move(location);
}

void HttpContext::Refuse() noexcept {
  local_reply_.kind = LocalReply::Kind::Refusal;
  // Status and earlier_fields keep their old values; a refusal never reads them.
  local_reply_.location.clear();
}

boost::asio::awaitable<void> HttpContext::SendLocalReplyAsync() {
  switch (local_reply_.kind) {
    case LocalReply::Kind::None:
      co_return;
    case LocalReply::Kind::Refusal:
      DropRequest();
      co_return;
    case LocalReply::Kind::Status:
    case LocalReply::Kind::Redirect:
      break;
  }
  // Once the status line has gone out, a different status can no longer be sent, so the exchange
  // is cut short instead.
  if (ResponseStarted()) {
    Abort();
    co_return;
  }
  HttpResponse& response = Response();
  response.status = StatusCode(local_reply_.status);
  // Discard drops the fields earlier steps set; Keep sends them along with the reply.
  if (local_reply_.earlier_fields == EarlierFields::Discard) response.headers.Clear();
  if (local_reply_.kind == LocalReply::Kind::Redirect) {
    response.headers.Set("Location", local_reply_.location);
  }
  response.headers.Set("Content-Length", "0");
  try {
    co_await CompleteAsync();
  } catch (...) {
    Abort();
  }
}

}  // namespace tallwick::platform::http
