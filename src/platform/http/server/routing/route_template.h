#pragma once

// Route templates: "/", "/orders/{id}", "/.well-known/acme-challenge/{token}", "/{**catch-all}".
// A segment is a literal (compared without regard to ASCII case), a "{name}" parameter (one
// non-empty path segment) or, last, a "{*name}" or "{**name}" catch-all (the rest of the path,
// possibly empty). A trailing slash in the path is ignored.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server/http_context.h"

namespace tallwick::platform::http {

// A request path split at "/" once, for matching against many templates.
class PathSegments {
 public:
  explicit PathSegments(std::string_view path);

  std::size_t Size() const noexcept { return size_; }
  std::string_view operator[](std::size_t index) const noexcept {
    const Span& span = At(index);
    return path_.substr(span.offset, span.length);
  }
  // The path from segment `index` to its end ("" past the last segment).
  std::string_view Rest(std::size_t index) const noexcept;

 private:
  struct Span {
    std::size_t offset;
    std::size_t length;
  };
  // Paths of up to this many segments need no allocation.
  static constexpr std::size_t kInline = 16;

  const Span& At(std::size_t index) const noexcept {
    return size_ <= kInline ? inline_[index] : overflow_[index];
  }
  void Push(Span span);

  std::string_view path_;
  std::array<Span, kInline> inline_{};
  std::vector<Span> overflow_;
  std::size_t size_ = 0;
};

class RouteTemplate {
 public:
  enum class SegmentKind { Literal, Parameter, CatchAll };
  struct Segment {
    SegmentKind kind;
    std::string text;  // the literal, or the parameter's name
  };

  // Throws ArgumentError for a malformed template: empty or duplicate parameter names, a
  // catch-all before the end, braces inside a literal, an empty segment.
  static RouteTemplate Parse(std::string_view text);

  const std::string& Text() const noexcept { return text_; }
  const std::vector<Segment>& Segments() const noexcept { return segments_; }

  // Whether the path matches; the captured values go into `values` when given, as views into
  // this template and the path.
  bool Match(const PathSegments& path, RouteValues* values = nullptr) const;
  bool Match(std::string_view path, RouteValues* values = nullptr) const {
    return Match(PathSegments(path), values);
  }

  // Negative when `a` is more specific than `b`, positive when less, 0 when alike. Segment by
  // segment, a literal beats a parameter, which beats a catch-all; where one template is a prefix
  // of the other, the shorter wins.
  static int CompareSpecificity(const RouteTemplate& a, const RouteTemplate& b) noexcept;

 private:
  std::string text_;
  std::vector<Segment> segments_;
};

}  // namespace tallwick::platform::http
