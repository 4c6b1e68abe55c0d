/*
 * Checks the field blocks OutgoingFields builds from handler headers. ToList copies each
 * nghttp2_nv back into string pairs in order, so a whole block compares as one list;
 * HandlerHeaders gives both tests one input that mixes fields to keep with fields to drop or
 * rewrite.
 */
#include "platform/http/common/http2/outgoing_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tallwick::platform::http::http2 {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// nghttp2_nv holds byte pointers with explicit lengths and no terminator, so each string is built
// from pointer and length.
FieldList ToList(const OutgoingFields& block) {
  FieldList out;
  for (const nghttp2_nv& nv : block.Fields()) {
    out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
  }
  return out;
}

HttpHeaders HandlerHeaders() {
  HttpHeaders headers;
  headers.Add("Content-Type", "text/plain");
  headers.Add("Connection", "close");
  headers.Add("Keep-Alive", "timeout=5");
  headers.Add("Proxy-Connection", "keep-alive");
  headers.Add("Transfer-Encoding", "chunked");
  headers.Add("Upgrade", "h2c");
  headers.Add("Server", "something");
  // A handler's own :status never reaches the block: ForResponse puts the status argument first,
  // so the expected list has 201, not 404.
  headers.Add(":status", "404");
  headers.Add("X-Padded", "  value\t");
  // This field and the next are dropped whole, the value for its CR LF and the name for its space,
  // not repaired.
  headers.Add("X-Bad-Value", "a\r\nb");
  headers.Add("Bad Name", "v");
  headers.Add("Set-Cookie", "a=1");
  headers.Add("Set-Cookie", "b=2");
  headers.Add("Content-Length", "12");
  return headers;
}

TEST(OutgoingFields, ResponseBlockIsLowerCasedAndFiltered) {
  const HttpHeaders headers = HandlerHeaders();
  const auto block = OutgoingFields::ForResponse(201, headers);
  EXPECT_EQ(ToList(block), (FieldList{{":status", "201"},
                                      {"content-type", "text/plain"},
                                      {"x-padded", "value"},
                                      {"set-cookie", "a=1"},
                                      {"set-cookie", "b=2"},
                                      {"content-length", "12"}}));
}

// Trailers get no :status and, beyond what the response block drops, also lose content-length.
TEST(OutgoingFields, TrailerBlockAlsoDropsFraming) {
  const HttpHeaders headers = HandlerHeaders();
  const auto block = OutgoingFields::ForTrailers(headers);
  EXPECT_EQ(ToList(block), (FieldList{{"content-type", "text/plain"},
                                      {"x-padded", "value"},
                                      {"set-cookie", "a=1"},
                                      {"set-cookie", "b=2"}}));
}

}  // namespace
}  // namespace tallwick::platform::http::http2
