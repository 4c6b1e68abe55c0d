/*
 * Turns HttpHeaders into the nghttp2_nv array nghttp2 submits, for a response head or a trailer
 * block. The private constructor first writes the three status digits into status_ and adds
 * ":status" when there is a status, then AddFiltered adds the rest. Each kept name is a
 * lower-cased copy owned by names_, while each value is a trimmed view into the caller's headers.
 * The array therefore points both into this object and into `headers`.
 */
#include "platform/http/common/http2/outgoing_fields.h"

#include <array>
#include <string_view>

#include "platform/http/common/http_chars.h"

namespace tallwick::platform::http::http2 {
namespace {

constexpr std::array<std::string_view, 7> kNeverSent = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "server",
};

// "content-length" is dropped only from trailers; in a response head it passes through.
bool IsNeverSent(std::string_view lower_name, bool trailers) noexcept {
  for (const auto name : kNeverSent) {
    if (lower_name == name) return true;
  }
  // Framing belongs to the header block, not to trailers.
  return trailers && lower_name == "content-length";
}

}  // namespace

nghttp2_nv MakeNv(std::string_view name, std::string_view value) noexcept {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

OutgoingFields OutgoingFields::ForResponse(int status, const HttpHeaders& headers) {
  return OutgoingFields(&status, headers);
}

OutgoingFields OutgoingFields::ForTrailers(const HttpHeaders& trailers) {
  return OutgoingFields(nullptr, trailers);
}

OutgoingFields::OutgoingFields(const int* status, const HttpHeaders& headers) {
  fields_.reserve(headers.Size() + 1);
  if (status != nullptr) {
    // Each digit is taken modulo 10 from its decimal place, so 404 gives '4', '0', '4'.
    status_[0] = static_cast<char>('0' + *status / 100 % 10);
    status_[1] = static_cast<char>('0' + *status / 10 % 10);
    status_[2] = static_cast<char>('0' + *status % 10);
    fields_.push_back(MakeNv(":status", std::string_view(status_, 3)));
  }
  AddFiltered(headers, status == nullptr);
}
void OutgoingFields::AddFiltered(const HttpHeaders& headers, bool trailers) {
  // Reserving up front keeps names_ from reallocating, which would move short strings and leave
  // the name pointers in fields_ dangling.
  names_.reserve(headers.Size());
  for (const auto& [name, raw_value] : headers) {
    // Handler-set pseudo-headers are skipped; ":status" comes only from the status argument.
    if (name.empty() || name[0] == ':') continue;
    const std::string lower = AsciiLower(name);
    const std::string_view value = TrimOws(raw_value);
    if (IsNeverSent(lower, trailers)) continue;
    // nghttp2's checkers return 0 for an invalid name or value, and such a field is dropped
    // silently.
    if (nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(lower.data()),
                                  lower.size()) == 0 ||
        nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(value.data()),
                                   value.size()) == 0) {
      continue;
    }
    names_.push_back(std::move(lower));
    // The name must come from names_.back(), not from the local `lower`, which dies at the end of
    // the iteration.
    fields_.push_back(MakeNv(names_.back(), value));
  }
}

}  // namespace tallwick::platform::http::http2
