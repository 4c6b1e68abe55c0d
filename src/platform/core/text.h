#pragma once

#include <string>
#include <string_view>

namespace tallwick::platform {

// Lower case by culture-independent rules: ASCII letters, and other letters by the Unicode simple
// case mapping. Invalid UTF-8 bytes are kept as they are.
std::string ToLowerInvariant(std::string_view utf8);
std::string ToUpperInvariant(std::string_view utf8);

// Removes ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimWhiteSpace(std::string_view text) noexcept;

}  // namespace tallwick::platform
