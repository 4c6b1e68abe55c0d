#pragma once

#include <string_view>

namespace tallwick::platform::http {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", RFC 9110 §5.6.7), for the
// Date header. Formatted at most once per second per thread; the view stays valid until the next
// call on the same thread.
std::string_view CurrentHttpDate() noexcept;

}  // namespace tallwick::platform::http
