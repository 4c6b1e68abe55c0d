#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http {

std::optional<std::string_view> HttpHeaders::Get(std::string_view name) const noexcept {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

std::size_t HttpHeaders::Remove(std::string_view name) {
  return RemoveIf([&](std::string_view n, std::string_view) { return EqualsIgnoreCase(n, name); });
}

}  // namespace tallwick::platform::http
