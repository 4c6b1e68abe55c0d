#pragma once

// Private to this folder: the characters of ECMAScript identifiers (group names).

namespace tallwick::platform::regex::detail {

// ID_Start, "$" and "_".
bool IsIdentifierStart(char32_t c);
// ID_Continue, "$", U+200C and U+200D.
bool IsIdentifierPart(char32_t c);

}  // namespace tallwick::platform::regex::detail
