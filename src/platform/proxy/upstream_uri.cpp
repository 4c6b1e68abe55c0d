#include "platform/proxy/upstream_uri.h"

namespace tallwick::platform::proxy {

void AppendOriginForm(std::string& out, std::string_view raw_target) {
  if (!raw_target.empty() && raw_target.front() == '/') {
    out.append(raw_target);
    return;
  }
  const std::size_t scheme_end = raw_target.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::size_t path = raw_target.find_first_of("/?", scheme_end + 3);
    if (path != std::string_view::npos) {
      if (raw_target[path] == '?') out.push_back('/');
      out.append(raw_target.substr(path));
      return;
    }
  }
  out.push_back('/');
}

std::string UpstreamUri(std::string_view destination_address, std::string_view raw_target) {
  std::string_view base = destination_address;
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string uri;
  uri.reserve(base.size() + raw_target.size() + 1);
  uri.append(base);
  AppendOriginForm(uri, raw_target);
  return uri;
}

}  // namespace tallwick::platform::proxy
