#pragma once

// Header and trailer blocks in the form nghttp2 submits them: names in lower case, values without
// surrounding whitespace, and without the fields HTTP/2 forbids (connection-specific fields,
// pseudo-headers set by a handler) or that are never passed on ("server"). Fields that cannot be
// carried at all (invalid characters) are dropped. Used for the server's responses and for the
// trailers either side sends.

#include <nghttp2/nghttp2.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http::http2 {

// A field nghttp2 copies when it is submitted; it never writes through the pointers.
nghttp2_nv MakeNv(std::string_view name, std::string_view value) noexcept;

class OutgoingFields {
 public:
  // The block references `headers`: it must not outlive it.
  static OutgoingFields ForResponse(int status, const HttpHeaders& headers);
  static OutgoingFields ForTrailers(const HttpHeaders& trailers);

  // The fields point into the object itself: it is neither copied nor moved.
  OutgoingFields(const OutgoingFields&) = delete;
  OutgoingFields& operator=(const OutgoingFields&) = delete;

  std::span<const nghttp2_nv> Fields() const noexcept { return fields_; }

 private:
  OutgoingFields(const int* status, const HttpHeaders& headers);
  void AddFiltered(const HttpHeaders& headers, bool trailers);

  char status_[4] = {};
  std::vector<std::string> names_;  // lower-cased copies; reserved up front, never reallocated
  std::vector<nghttp2_nv> fields_;
};

}  // namespace tallwick::platform::http::http2
