#pragma once

#include <string_view>
#include <vector>

#include "platform/config/configuration.h"

namespace tallwick::platform::config {

// Flattens a JSON settings document into configuration entries, in document order:
// - the document is one object (a file holding only white space gives no entries); comments and
//   trailing commas are allowed, nesting is bounded at 64 levels, a UTF-8 byte-order mark is
//   skipped;
// - an object's members become sections named after them, an array's elements children "0", "1",
//   ...;
// - a string gives its text, a number its JSON text as written, true and false "true" and "false",
//   null an empty value;
// - an empty object or array gives its key with an empty value.
// Throws FormatError on malformed JSON (the parser's message with the line and column), on a
// top-level value that is not an object, and on a member name repeated (case aside) in one object.
std::vector<ConfigurationEntry> ParseJsonSettings(std::string_view text);

}  // namespace tallwick::platform::config
