// Fuzzes route templates: parsing fails only with ArgumentError; a template that parses matches
// any path without failing, and a match captures exactly its parameters (a parameter one
// non-empty segment, a catch-all the rest of the path); a literal template matches its own text
// in any letter case; comparing specificity is a consistent order.
//
// Input layout: lines separated by "\n": a template, a second template, then paths.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/core/errors.h"
#include "platform/http/server/routing/route_template.h"

namespace {

using tallwick::fuzz::Check;
using namespace tallwick::platform;
using http::RouteTemplate;

// Splits on every '\n' and keeps empty pieces, so the result always has at least one element.
// Empty input gives one empty line, and "a\n" gives "a" and "". This is why lines[0] is read
// without a check.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// Only ArgumentError is caught. Any other exception escapes and ends the run as a failure, which
// is how the harness checks that parsing fails in no other way.
std::optional<RouteTemplate> TryParse(std::string_view text) {
  try {
    return RouteTemplate::Parse(text);
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
}

// (value > 0) - (value < 0) maps -7 to 0 - 1 = -1, 0 to 0 and 9 to 1. Antisymmetry is then checked
// on signs alone, not magnitudes.
int Sign(int value) {
  return (value > 0) - (value < 0);
}

// A template with no segments also counts as literal.
bool IsLiteral(const RouteTemplate& route) {
  for (const RouteTemplate::Segment& segment : route.Segments()) {
    if (segment.kind != RouteTemplate::SegmentKind::Literal) return false;
  }
  return true;
}

// Flips only ASCII letters. Other bytes, including UTF-8 sequences, stay as they are.
std::string FlipCase(std::string_view text) {
  std::string flipped(text);
  for (char& c : flipped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return flipped;
}

// Matches once with capture and once without, and the two answers must agree. For a match, every
// non-literal template segment must have a value under its name.
void CheckMatch(const RouteTemplate& route, std::string_view path) {
  http::RouteValues values;
  const bool matched = route.Match(path, &values);
  Check(matched == route.Match(path), "capturing values does not change the answer");
  if (!matched) return;
  // The index i of a template segment is used as the index into the path segments, so these checks
  // assume segment i of a matching path lines up with segment i of the template.
  const http::PathSegments segments(path);
  const auto& parts = route.Segments();
  std::size_t captured = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].kind == RouteTemplate::SegmentKind::Literal) continue;
    ++captured;
    const auto value = values.find(parts[i].text);
    Check(value != values.end(), "every parameter of a match has a value");
    if (parts[i].kind == RouteTemplate::SegmentKind::CatchAll) {
      // Rest(i) is the path from segment i onward, so a catch-all holds everything after the
      // segments before it.
      Check(value->second == segments.Rest(i), "a catch-all takes the rest of the path");
    } else {
      Check(!value->second.empty() && value->second.find('/') == std::string::npos &&
                value->second == segments[i],
            "a parameter takes one non-empty segment");
    }
  }
  // captured counts non-literal segments, so any extra key in values fails here.
  Check(values.size() == captured, "a match captures its parameters and nothing else");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines =
      Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::optional<RouteTemplate> route = TryParse(lines[0]);
  if (!route) return 0;
  Check(route->Text() == lines[0], "a template keeps its text");

  if (IsLiteral(*route)) {
    // A template without a leading '/' is tried with one: "a/b" becomes "/a/b".
    const std::string path =
        lines[0].starts_with('/') ? std::string(lines[0]) : "/" + std::string(lines[0]);
    Check(route->Match(path), "a literal template matches its own text");
    Check(route->Match(FlipCase(path)), "literals match without regard to case");
  }
  // Every line after the first is tried as a path, including the line that is also parsed as the
  // second template.
  for (std::size_t i = 1; i < lines.size(); ++i)
    CheckMatch(*route, lines[i]);

  // Comparing a template with itself must give exactly 0, not just a zero sign.
  Check(RouteTemplate::CompareSpecificity(*route, *route) == 0,
        "a template is as specific as itself");
  if (lines.size() > 1) {
    // A second line that does not parse skips the antisymmetry check.
    if (const std::optional<RouteTemplate> other = TryParse(lines[1])) {
      Check(Sign(RouteTemplate::CompareSpecificity(*route, *other)) ==
                -Sign(RouteTemplate::CompareSpecificity(*other, *route)),
            "specificity is antisymmetric");
    }
  }
  return 0;
}
