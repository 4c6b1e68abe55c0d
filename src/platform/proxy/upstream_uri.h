#pragma once

// The request target as it goes upstream: pure text functions, kept apart from the forwarder's
// I/O so that the request-target fuzz target can link them alone.

#include <string>
#include <string_view>

namespace tallwick::platform::proxy {

// Appends the request target as it goes upstream in a URI: origin form ("/path?query"). An
// absolute-form target keeps its path and query ("http://h?q" becomes "/?q"); "*" becomes "/" (a
// pre-parsed target keeps "*" instead).
void AppendOriginForm(std::string& out, std::string_view raw_target);

// The upstream URI of a request: the destination's address (its path a prefix) followed by the
// request's path and query as the client sent them.
std::string UpstreamUri(std::string_view destination_address, std::string_view raw_target);

}  // namespace tallwick::platform::proxy
