#pragma once

// Message templates: text with named placeholders, "{Name}", "{Name:Format}" or
// "{Name,Alignment:Format}". "{{" and "}}" stand for literal braces. Placeholders are bound to the
// arguments of a log call by position, whatever their names.
//
// Parsing is lenient: a "{" without a closing "}" and a lone "}" are literal text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick::platform::logging {

// 64-bit FNV-1a of the template text; computed at compile time for literal templates.
constexpr std::uint64_t HashTemplateText(std::string_view text) noexcept {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The template argument of a log call. A string literal converts implicitly, with its hash
// computed by the compiler; text built at run time goes through Runtime().
class MessageTemplateText {
 public:
  consteval MessageTemplateText(const char* text)  // NOLINT(google-explicit-constructor)
      : text_(text), hash_(HashTemplateText(text_)) {}
  consteval MessageTemplateText(std::string_view text)  // NOLINT(google-explicit-constructor)
      : text_(text), hash_(HashTemplateText(text_)) {}

  // The text must stay valid for the duration of the log call only.
  static constexpr MessageTemplateText Runtime(std::string_view text) noexcept {
    return MessageTemplateText(text, HashTemplateText(text));
  }

  constexpr std::string_view Text() const noexcept { return text_; }
  constexpr std::uint64_t Hash() const noexcept { return hash_; }

 private:
  constexpr MessageTemplateText(std::string_view text, std::uint64_t hash) noexcept
      : text_(text), hash_(hash) {}

  std::string_view text_;
  std::uint64_t hash_;
};

// One placeholder of a template.
struct TemplateHole {
  std::string_view name;         // "Exp" in "{Exp,10:o}"
  std::string_view format;       // "o"; empty when none
  std::string_view placeholder;  // "{Exp,10:o}", written when the call has no argument for it
  int alignment = 0;             // field width; negative pads on the right, 0 means none
};

// A piece of the rendered message: literal text or the value of a hole.
struct TemplateToken {
  static constexpr std::size_t kLiteral = static_cast<std::size_t>(-1);
  std::string_view literal;  // with "{{" and "}}" already reduced to one brace
  std::size_t hole_index = kLiteral;
};

// A parsed template. It owns its text; its views stay valid for its lifetime, so it is neither
// copied nor moved.
class MessageTemplate {
 public:
  explicit MessageTemplate(std::string_view text);
  MessageTemplate(const MessageTemplate&) = delete;
  MessageTemplate& operator=(const MessageTemplate&) = delete;

  std::string_view Text() const noexcept { return text_; }
  std::uint64_t Hash() const noexcept { return hash_; }
  std::span<const TemplateToken> Tokens() const noexcept { return tokens_; }
  std::span<const TemplateHole> Holes() const noexcept { return holes_; }

 private:
  void Parse();
  void AddLiteral(std::size_t begin, std::size_t end);
  void AddHole(std::size_t open, std::size_t close);

  const std::string text_;
  const std::uint64_t hash_;
  std::vector<TemplateToken> tokens_;
  std::vector<TemplateHole> holes_;
};

}  // namespace tallwick::platform::logging
