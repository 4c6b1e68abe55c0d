/*
 * Splits request paths into segment spans and parses templates into literal, parameter and
 * catch-all segments. Matching walks both side by side, and CompareSpecificity ranks templates
 * segment by segment for the endpoint table's sort. PathSegments holds views into the caller's
 * path, so that string must outlive it and every value captured from it.
 */
#include "platform/http/server/routing/route_template.h"

#include <algorithm>

#include "platform/core/errors.h"
#include "platform/http/common/http_headers.h"

namespace tallwick::platform::http {
namespace {

[[noreturn]] void ThrowBadTemplate(std::string_view text, const std::string& why) {
  throw ArgumentError("route", "Invalid route template '" + std::string(text) + "': " + why);
}

// The '*' rule also rejects "{***x}": after the "**" prefix is stripped, the name "*x" is left.
bool IsValidName(std::string_view name) noexcept {
  return !name.empty() && name.find_first_of("{}/?*=") == std::string_view::npos;
}

int Rank(RouteTemplate::SegmentKind kind) noexcept {
  switch (kind) {
    case RouteTemplate::SegmentKind::Literal:
      return 0;
    case RouteTemplate::SegmentKind::Parameter:
      return 1;
    case RouteTemplate::SegmentKind::CatchAll:
      return 2;
  }
  // A value outside the enum ranks as a catch-all, the least specific kind.
  return 2;
}

}  // namespace

PathSegments::PathSegments(std::string_view path) : path_(path) {
  // Example: "/a//b/" gives "a", "" and "b". The slash at index 5 moves `at` to 6, which equals
  // the size, so the loop ends. "/" gives no segments at all.
  std::size_t at = path.starts_with('/') ? 1 : 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    Push({at, end - at});
    if (slash == std::string_view::npos) break;
    at = slash + 1;  // a trailing slash leaves no empty segment behind
  }
}

void PathSegments::Push(Span span) {
  if (size_ < kInline) {
    inline_[size_++] = span;
    return;
  }
  // On the first overflow the inline spans are copied, so overflow_ holds every span in order; At
  // switches to it once size_ passes kInline.
  if (size_ == kInline) overflow_.assign(inline_.begin(), inline_.end());
  overflow_.push_back(span);
  ++size_;
}

std::string_view PathSegments::Rest(std::size_t index) const noexcept {
  if (index >= size_) return {};
  // Example: in "/files/a/b", segment 1 starts at offset 7, so Rest(1) is "a/b".
  return path_.substr(At(index).offset);
}

RouteTemplate RouteTemplate::Parse(std::string_view text) {
  RouteTemplate result;
  result.text_ = std::string(text);
  std::string_view rest = text;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // One trailing slash is ignored; "//" is an empty segment, as a path "//" has one.
  if (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  // "", "/" and a lone trailing slash parse to no segments, which match only a path with none,
  // such as "/".
  if (rest.empty()) return result;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) ThrowBadTemplate(text, "empty segment.");
    // Checked when the segment after a catch-all is read, so "{*rest}/x" throws on reaching "x".
    if (!result.segments_.empty() && result.segments_.back().kind == SegmentKind::CatchAll) {
      ThrowBadTemplate(text, "a catch-all parameter must be the last segment.");
    }
    if (part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      SegmentKind kind = SegmentKind::Parameter;
      // "**" is tested first; otherwise "{**x}" would lose only one star and leave "*x", which
      // IsValidName rejects.
      if (name.starts_with("**")) {
        kind = SegmentKind::CatchAll;
        name.remove_prefix(2);
      } else if (name.starts_with('*')) {
        kind = SegmentKind::CatchAll;
        name.remove_prefix(1);
      }
      if (!IsValidName(name)) ThrowBadTemplate(text, "invalid parameter name.");
      for (const Segment& s : result.segments_) {
        // Names are compared without case, so "{id}/{ID}" is a duplicate; literals are skipped, so
        // "id/{id}" is allowed.
        if (s.kind != SegmentKind::Literal && EqualsIgnoreCase(s.text, name)) {
          ThrowBadTemplate(text, "duplicate parameter '" + std::string(name) + "'.");
        }
      }
      result.segments_.push_back({kind, std::string(name)});
    } else {
      // Catches "a{b}", and also "{x", which fails the brace test above and falls through to this
      // branch.
      if (part.find_first_of("{}") != std::string_view::npos) {
        ThrowBadTemplate(text, "a segment is either a literal or one whole parameter.");
      }
      result.segments_.push_back({SegmentKind::Literal, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return result;
}

bool RouteTemplate::Match(const PathSegments& path, RouteValues* values) const {
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.kind == SegmentKind::CatchAll) {
      // A catch-all takes whatever is left, even nothing: "/files/{*p}" matches "/files" with p
      // empty, because Rest(1) is past the last segment.
      if (values != nullptr) values->Set(segment.text, path.Rest(i));
      return true;
    }
    if (i >= path.Size()) return false;
    const std::string_view actual = path[i];
    if (segment.kind == SegmentKind::Literal) {
      if (!EqualsIgnoreCase(actual, segment.text)) return false;
    } else {
      // An empty segment comes only from "//" in the path, as in "/a//b"; a parameter never
      // captures it.
      if (actual.empty()) return false;
      if (values != nullptr) values->Set(segment.text, actual);
    }
  }
  // Without a catch-all the counts must be equal, so "/orders/{id}" fails for "/orders/1/x".
  return path.Size() == segments_.size();
}

int RouteTemplate::CompareSpecificity(const RouteTemplate& a, const RouteTemplate& b) noexcept {
  const std::size_t common = std::min(a.segments_.size(), b.segments_.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int difference = Rank(a.segments_[i].kind) - Rank(b.segments_[i].kind);
    if (difference != 0) return difference;
  }
  if (a.segments_.size() == b.segments_.size()) return 0;
  // Example: "/a" against "/a/{id}" ties on the common segment and then returns -1, because the
  // shorter template wins.
  return a.segments_.size() < b.segments_.size() ? -1 : 1;
}

}  // namespace tallwick::platform::http
