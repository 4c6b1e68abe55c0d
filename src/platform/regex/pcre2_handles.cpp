/*
 * Fetches the engine's message for an error code into a fixed buffer, or falls back to a numbered
 * text when the engine returns a negative length.
 */
#include "platform/regex/pcre2_handles.h"

#include <array>

namespace tallwick::platform::regex::detail {

std::string ErrorMessage(int error_code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(error_code, buffer.data(), buffer.size());
  if (length < 0) return "unknown error " + std::to_string(error_code);
  return std::string(reinterpret_cast<const char*>(buffer.data()),
                     static_cast<std::size_t>(length));
}

}  // namespace tallwick::platform::regex::detail
