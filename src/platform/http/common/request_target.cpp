#include "platform/http/common/request_target.h"

#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http {
namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Visible ASCII or bytes above 0x7F: no space, control byte or DEL, which could end a request
// line or smuggle another where the target is written again.
bool IsVisible(std::string_view text) noexcept {
  bool visible = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    visible &= byte > 0x20 && byte != 0x7F;
  }
  return visible;
}

// Percent-decodes `raw` into `out`; with `keep_slash`, "%2F" stays as it was written.
bool Decode(std::string_view raw, std::string& out, bool keep_slash) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int high = HexValue(raw[i + 1]);
    const int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') return false;
    if (decoded == '/' && keep_slash) {
      out.append(raw.substr(i, 3));
    } else {
      out.push_back(decoded);
    }
    i += 2;
  }
  return true;
}

bool DecodePath(std::string_view raw, std::string& out) {
  return Decode(raw, out, true);
}

// The path of an origin-form or absolute-form target as sent, without its query ("/" when empty);
// the authority of an absolute-form target goes into `authority`. Nullopt when the target has
// neither form.
std::optional<std::string_view> RawPathOf(std::string_view target, std::string_view& authority) {
  authority = {};
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: http://authority[/path][?query]
    std::string_view scheme;
    if (rest.size() > 7 && EqualsIgnoreCase(rest.substr(0, 7), "http://")) {
      scheme = rest.substr(0, 7);
    } else if (rest.size() > 8 && EqualsIgnoreCase(rest.substr(0, 8), "https://")) {
      scheme = rest.substr(0, 8);
    } else {
      return std::nullopt;
    }
    rest.remove_prefix(scheme.size());
    authority = rest.substr(0, rest.find_first_of("/?"));
    rest.remove_prefix(authority.size());
  }
  const std::string_view raw_path = rest.substr(0, rest.find('?'));
  return raw_path.empty() ? std::string_view("/") : raw_path;
}

// Drops the last segment of `output` and its leading "/".
void PopSegment(std::string& output) {
  const std::size_t slash = output.rfind('/');
  output.resize(slash == std::string::npos ? 0 : slash);
}

}  // namespace

void RemoveDotSegments(std::string& path) {
  if (path.find("/.") == std::string::npos && path.find("./") == std::string::npos && path != "." &&
      path != "..") {
    return;
  }
  std::string output;
  output.reserve(path.size());
  std::string_view input(path);
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      PopSegment(output);
    } else if (input == "/..") {
      input = "/";
      PopSegment(output);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  path = std::move(output);
}

bool ParseRequestTarget(std::string_view target, std::string_view method, RequestTarget& out) {
  out.absolute_form = false;
  out.authority.clear();
  out.query.clear();
  if (!IsVisible(target)) return false;
  if (target.substr(0, target.find('?')).find('#') != std::string_view::npos) return false;
  if (target == "*") {
    if (method != "OPTIONS") return false;
    out.path = "*";
    return true;
  }

  std::string_view authority;
  const std::optional<std::string_view> raw_path = RawPathOf(target, authority);
  if (!raw_path) return false;
  if (!target.starts_with('/')) {
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    out.authority.assign(authority);
    out.absolute_form = true;
  }
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    out.query.assign(target.substr(question));
  }
  if (!DecodePath(*raw_path, out.path)) return false;
  RemoveDotSegments(out.path);
  if (out.path.empty()) out.path = "/";
  return true;
}

std::vector<std::string_view> RawPathSegments(std::string_view target) {
  RequestTarget parsed;
  std::string_view authority;
  const std::optional<std::string_view> raw_path = RawPathOf(target, authority);
  if (!raw_path || !ParseRequestTarget(target, "GET", parsed)) return {};
  // RemoveDotSegments on the decoded path, segment by segment: a dot segment goes (".." takes the
  // one before it along), and one in last place leaves an empty segment, as its trailing "/" does.
  std::vector<std::string_view> out;
  std::string decoded;
  std::string_view rest = raw_path->substr(1);
  for (bool last = false; !last;) {
    const std::size_t slash = rest.find('/');
    last = slash == std::string_view::npos;
    const std::string_view segment = rest.substr(0, slash);
    rest.remove_prefix(last ? rest.size() : slash + 1);
    DecodePath(segment, decoded);
    const bool dot = decoded == ".";
    const bool dot_dot = decoded == "..";
    if (dot_dot && !out.empty()) out.pop_back();
    if (!dot && !dot_dot) {
      out.push_back(segment);
    } else if (last) {
      out.push_back(segment.substr(segment.size()));
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  if (!Decode(text, out, false)) return std::nullopt;
  return out;
}

}  // namespace tallwick::platform::http
