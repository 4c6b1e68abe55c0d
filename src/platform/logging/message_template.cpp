#include "platform/logging/message_template.h"

#include <charconv>

namespace tallwick::platform::logging {
namespace {

constexpr int kMaxAlignment = 1000;

}  // namespace

MessageTemplate::MessageTemplate(std::string_view text)
    : text_(text), hash_(HashTemplateText(text)) {
  Parse();
}

void MessageTemplate::Parse() {
  const std::string_view t = text_;
  std::size_t literal_begin = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c != '{' && c != '}') {
      ++i;
      continue;
    }
    const bool doubled = i + 1 < t.size() && t[i + 1] == c;
    if (doubled) {
      // An escaped brace: keep the first of the pair as literal text, skip the second.
      AddLiteral(literal_begin, i + 1);
      i += 2;
      literal_begin = i;
      continue;
    }
    if (c == '}') {
      ++i;  // a lone closing brace is literal text
      continue;
    }
    const std::size_t close = t.find('}', i + 1);
    if (close == std::string_view::npos) break;  // the rest is literal text
    AddLiteral(literal_begin, i);
    AddHole(i, close);
    i = close + 1;
    literal_begin = i;
  }
  AddLiteral(literal_begin, t.size());
}

void MessageTemplate::AddLiteral(std::size_t begin, std::size_t end) {
  if (end <= begin) return;
  tokens_.push_back(TemplateToken{std::string_view(text_).substr(begin, end - begin)});
}

void MessageTemplate::AddHole(std::size_t open, std::size_t close) {
  const std::string_view body = std::string_view(text_).substr(open + 1, close - open - 1);
  TemplateHole hole;
  hole.placeholder = std::string_view(text_).substr(open, close - open + 1);
  const std::size_t colon = body.find(':');
  const std::string_view head = body.substr(0, colon);
  if (colon != std::string_view::npos) hole.format = body.substr(colon + 1);
  const std::size_t comma = head.find(',');
  hole.name = head.substr(0, comma);
  if (comma != std::string_view::npos) {
    // An alignment that is not a whole number, or wider than any sensible column, is ignored.
    const std::string_view width = head.substr(comma + 1);
    int value = 0;
    const auto [end, ec] = std::from_chars(width.data(), width.data() + width.size(), value);
    if (ec == std::errc() && end == width.data() + width.size() && value >= -kMaxAlignment &&
        value <= kMaxAlignment) {
      hole.alignment = value;
    }
  }
  tokens_.push_back(TemplateToken{{}, holes_.size()});
  holes_.push_back(hole);
}

}  // namespace tallwick::platform::logging
