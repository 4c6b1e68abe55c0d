#pragma once

// The host guard's HTTPS redirect: on plain HTTP, a request for a site that requires HTTPS is
// answered 301 with the HTTPS form of its URL. Plays no part on HTTPS.

#include <string>
#include <string_view>

namespace tallwick::platform::http {
class HttpContext;
}

namespace tallwick::worker::state {
class SiteHostInfo;
}

namespace tallwick::worker::frontend {

// True when the request may go on; otherwise the redirect is set on the context.
bool PassesHttpsRequirement(platform::http::HttpContext& context, const state::SiteHostInfo& site);

// The Location of the redirect: "https://", the Host with an internationalised name in its ASCII
// (punycode) form and its port kept, the decoded path percent-encoded where a URI path may not
// hold a character unescaped, and the raw query with every "#" as "%23".
std::string HttpsLocation(std::string_view authority, std::string_view path,
                          std::string_view query);

}  // namespace tallwick::worker::frontend
