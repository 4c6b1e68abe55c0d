/*
 * Tests how message templates parse and render, and how MessageTemplateCache hands out parsed
 * templates. Rendering goes through MakeLogRecord: placeholders bind to arguments by position,
 * doubled braces escape, and malformed or unmatched placeholders stay as written. An alignment
 * pads the value and a format shapes only the message, while each stored value keeps its name,
 * unformatted text and kind. The cache returns one instance per text, copies the text it keeps,
 * and when full hands the caller a template in the caller's own optional.
 */
#include "platform/logging/message_template.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging/log_record.h"
#include "platform/logging/template_cache.h"

namespace tallwick::platform::logging {
namespace {

// Builds a record with a default timestamp, Information level and the category "Test"; Message
// returns a copy of the rendered text.
template <typename... Args>
std::shared_ptr<const LogRecord> Render(MessageTemplateText text, const Args&... args) {
  return MakeLogRecord(LogRecordHeader{{}, LogLevel::Information, "Test", {}}, text, args...);
}

template <typename... Args>
std::string Message(MessageTemplateText text, const Args&... args) {
  return std::string(Render(text, args...)->Message());
}

// "{Exp,-12:o}" splits into the name before the comma, the alignment between comma and colon, and
// the format after the colon. The placeholder keeps the whole text, braces included. A hole
// without these parts has alignment 0 and an empty format.
TEST(MessageTemplateTest, ParsesNameAlignmentAndFormat) {
  const MessageTemplate t("exp={Exp,-12:o} url={Url}");
  ASSERT_EQ(t.Holes().size(), 2U);
  EXPECT_EQ(t.Holes()[0].name, "Exp");
  EXPECT_EQ(t.Holes()[0].alignment, -12);
  EXPECT_EQ(t.Holes()[0].format, "o");
  EXPECT_EQ(t.Holes()[0].placeholder, "{Exp,-12:o}");
  EXPECT_EQ(t.Holes()[1].name, "Url");
  EXPECT_EQ(t.Holes()[1].alignment, 0);
  EXPECT_TRUE(t.Holes()[1].format.empty());
}

// The first hole takes the first argument whatever its name, so a repeated name consumes two
// arguments.
TEST(MessageTemplateTest, BindsArgumentsByPositionNotByName) {
  EXPECT_EQ(Message("{B} then {A}", 1, 2), "1 then 2");
  EXPECT_EQ(Message("{A} and {A}", "x", "y"), "x and y");
}

// A missing optional renders as "(null)". F2 pads 2.5 to "2.50" and rounds 0.125 to "0.13".
TEST(MessageTemplateTest, RendersTheWorkersTemplates) {
  EXPECT_EQ(Message("Loaded worker identity from {Path}; controller={Url}.",
                    std::string("/var/lib/tallwick/identity.json"), "https://c.example"),
            "Loaded worker identity from /var/lib/tallwick/identity.json; "
            "controller=https://c.example.");
  EXPECT_EQ(Message("tallwick.access {Method} {Path}{Query} -> {StatusCode} in {DurationMs:F2}ms",
                    "GET", "/a", "?q=1", 200, 2.5),
            "tallwick.access GET /a?q=1 -> 200 in 2.50ms");
  EXPECT_EQ(Message("tallwick.access {Method} {Path}{Query} -> {StatusCode} in {DurationMs:F2}ms",
                    "GET", "/", std::optional<std::string>(), 404, 0.125),
            "tallwick.access GET /(null) -> 404 in 0.13ms");
}

struct SyntaxCase {
  const char* text;
  const char* expected;  // rendered with the arguments "x" and "y"
};

class MessageTemplateSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(MessageTemplateSyntax, Renders) {
  const auto& c = GetParam();
  // Runtime wraps text that is not a compile-time literal, as each table row is.
  EXPECT_EQ(Message(MessageTemplateText::Runtime(c.text), "x", "y"), c.expected) << c.text;
}

// Trace of "{{{A}}}": "{{" gives "{", "{A}" gives x, and "}}" gives "}", so "{x}". A lone "}" and
// an unclosed "{A" are copied as text. ",4" right-aligns to width 4 and ",-4" left-aligns; width 1
// is narrower than the value and changes nothing. A non-numeric alignment is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageTemplateSyntax,
    ::testing::Values(SyntaxCase{"plain text", "plain text"}, SyntaxCase{"", ""},
                      SyntaxCase{"{A}", "x"}, SyntaxCase{"{{A}} {A}", "{A} x"},
                      SyntaxCase{"{{{A}}}", "{x}"}, SyntaxCase{"a}}b{{c", "a}b{c"},
                      SyntaxCase{"lone } brace {A}", "lone } brace x"},
                      SyntaxCase{"unclosed {A", "unclosed {A"},
                      SyntaxCase{"{A} then unclosed {B", "x then unclosed {B"},
                      SyntaxCase{"[{A,4}]", "[   x]"}, SyntaxCase{"[{A,-4}]", "[x   ]"},
                      SyntaxCase{"[{A,1}]", "[x]"}, SyntaxCase{"[{A,wide}]", "[x]"},
                      SyntaxCase{"{A}{B}", "xy"},
                      // More placeholders than arguments: the rest stay as written.
                      SyntaxCase{"{A} {B} {C:F2} {D,5}", "x y {C:F2} {D,5}"}));

// Arguments beyond the last hole are neither rendered nor stored as values.
TEST(MessageTemplateTest, ExtraArgumentsAreIgnored) {
  const auto record = Render("only {A}", 1, 2, 3);
  EXPECT_EQ(record->Message(), "only 1");
  EXPECT_EQ(record->Values().size(), 1U);
}

// The message uses the format and padding, but the stored text does not. A bool renders as "True",
// and a nullopt renders as "(null)" with kind Null. FindValue looks a value up by name and returns
// null when absent.
TEST(MessageTemplateTest, ValuesKeepNameDefaultTextAndKind) {
  const auto record = Render("{Method} {DurationMs:F2} {Ok} {Missing} {Count,6}", "GET", 2.5, true,
                             std::optional<int>(), 42);
  EXPECT_EQ(record->Message(), "GET 2.50 True (null)     42");
  ASSERT_EQ(record->Values().size(), 5U);
  const auto expect = [&](std::size_t i, std::string_view name, std::string_view text,
                          LogValueKind kind) {
    EXPECT_EQ(record->Values()[i].name, name);
    EXPECT_EQ(record->Values()[i].text, text) << name;
    EXPECT_EQ(record->Values()[i].kind, kind) << name;
  };
  expect(0, "Method", "GET", LogValueKind::String);
  expect(1, "DurationMs", "2.5", LogValueKind::Double);  // the format shapes the message only
  expect(2, "Ok", "True", LogValueKind::Boolean);
  expect(3, "Missing", "(null)", LogValueKind::Null);
  expect(4, "Count", "42", LogValueKind::Integer);  // without the alignment's padding
  ASSERT_NE(record->FindValue("DurationMs"), nullptr);
  EXPECT_EQ(record->FindValue("DurationMs")->text, "2.5");
  EXPECT_EQ(record->FindValue("Nope"), nullptr);
}

// Eighteen values, more than the renderer's inline room, still render in order and keep their
// names.
TEST(MessageTemplateTest, ManyPlaceholdersKeepTheirValues) {
  // More values than the renderer keeps inline.
  const auto record = Render("{A}{B}{C}{D}{E}{F}{G}{H}{I}{J}{K}{L}{M}{N}{O}{P}{Q}{R}", 0, 1, 2, 3,
                             4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);
  EXPECT_EQ(record->Message(), "01234567891011121314151617");
  ASSERT_EQ(record->Values().size(), 18U);
  EXPECT_EQ(record->Values()[17].name, "R");
  EXPECT_EQ(record->Values()[17].text, "17");
}

// Its ToString always throws, to show that a failing value does not abort rendering.
struct Throwing {
  std::string ToString() const { throw std::runtime_error("broken value"); }
};

// The error text stands in for the failed value, and the next hole still renders normally.
TEST(MessageTemplateTest, AValueThatFailsToFormatShowsTheError) {
  EXPECT_EQ(Message("a={A} b={B}", Throwing{}, 7), "a=(error: broken value) b=7");
}

// A second Get with equal text returns the same instance. That instance's text is unaffected by
// the change to the caller's buffer, so the cache holds its own copy. overflow stays empty while
// the cache has room. A different text gets a different instance.
TEST(TemplateCacheTest, ParsesEachTextOnceAndKeepsItsOwnCopy) {
  MessageTemplateCache cache(64);
  std::string text = "cache {Probe} one";
  std::optional<MessageTemplate> overflow;
  const MessageTemplate& first = cache.Get(MessageTemplateText::Runtime(text), overflow);
  const std::string copy = text;
  text.replace(0, 5, "XXXXX");  // the caller's buffer changes after the call
  const MessageTemplate& second = cache.Get(MessageTemplateText::Runtime(copy), overflow);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.Text(), "cache {Probe} one");
  EXPECT_FALSE(overflow.has_value());
  EXPECT_NE(&cache.Get(MessageTemplateText::Runtime("cache {Probe} two"), overflow), &first);
}

// Eight threads race on the first Get of one text; every thread must receive the same address.
TEST(TemplateCacheTest, ConcurrentFirstUseYieldsOneInstance) {
  MessageTemplateCache cache(64);
  constexpr std::size_t kThreads = 8;
  std::vector<const MessageTemplate*> seen(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&cache, &seen, i] {
      std::optional<MessageTemplate> overflow;
      seen[i] = &cache.Get(MessageTemplateText::Runtime("raced {Template}"), overflow);
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto* p : seen)
    EXPECT_EQ(p, seen[0]);
}

// A four-cell cache with six texts leaves two texts without a cell in each round. For those, the
// returned reference points into the caller's overflow, and the template still carries the full
// text and one hole.
TEST(TemplateCacheTest, TemplatesBeyondAFullCacheStillRender) {
  MessageTemplateCache cache(4);
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i)
    texts.push_back("generated " + std::to_string(i) + " {Value}");
  int overflowed = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      std::optional<MessageTemplate> overflow;
      const MessageTemplate& t = cache.Get(MessageTemplateText::Runtime(text), overflow);
      EXPECT_EQ(t.Text(), text);
      ASSERT_EQ(t.Holes().size(), 1U);
      if (overflow.has_value()) {
        EXPECT_EQ(&t, &*overflow);
        ++overflowed;
      }
    }
  }
  EXPECT_EQ(overflowed, 4);  // two of six fit nowhere, in both rounds
}

}  // namespace
}  // namespace tallwick::platform::logging
