/*
 * Tests WafRuleCompiler::TryCompile, which turns a WafRuleModel into a CompiledWafRule or, when
 * any field is invalid, into no rule and a list of errors, and TryCompileRegex, the helper it uses
 * for patterns. Every error text starts with the rule's label, so expected messages are built with
 * Error and kLabel. The cases pin down normalization (trimming, upper-casing, deduplication), when
 * a condition counts as absent, and the order errors appear in.
 */
#include "worker/frontend/waf_rule_compiler.h"

#include <gtest/gtest.h>

#include <functional>

namespace tallwick::worker::frontend {
namespace {

using models::WafActionModel;
using models::WafRuleModel;
using StringList = std::vector<std::optional<std::string>>;

// The label is the rule id as 32 lower-case hex digits without dashes, then the name in single
// quotes; it must match BaseRule's id and name.
constexpr const char* kLabel = "WAF rule 0f8fad5bd9cb469fa16570867728950e 'Block admin'";

WafRuleModel BaseRule() {
  WafRuleModel rule;
  rule.RuleId = platform::Guid::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  rule.Name = "Block admin";
  return rule;
}

// Builds the full reported message: label, a colon and a space, then the field's problem.
std::string Error(const std::string& text) {
  return std::string(kLabel) + ": " + text;
}

TEST(WafRuleCompiler, ValidRuleKeepsEveryValue) {
  WafRuleModel rule = BaseRule();
  // Worked values: a negative order is kept as is, "get" becomes GET, the header name loses its
  // surrounding space and tab, and the CIDRs print back in the same form.
  rule.Order = -3;
  rule.Action = WafActionModel::Log;
  rule.SourceCidrs = StringList{"10.0.0.0/8", "2001:db8::/32"};
  rule.Methods = StringList{"get"};
  rule.PathPattern = "^/admin";
  rule.HeaderName = "  X-Api-Key\t";
  rule.HeaderValuePattern = "^secret$";
  rule.MaxBodyBytes = 4096;

  const auto result = WafRuleCompiler::TryCompile(rule);
  ASSERT_TRUE(result.rule) << (result.errors.empty() ? "" : result.errors.front());
  EXPECT_TRUE(result.errors.empty());
  const CompiledWafRule& c = *result.rule;
  EXPECT_EQ(c.RuleId, rule.RuleId);
  EXPECT_EQ(c.Name, "Block admin");
  EXPECT_EQ(c.Order, -3);
  EXPECT_EQ(c.Action, WafActionModel::Log);
  ASSERT_TRUE(c.SourceNetworks.has_value());
  ASSERT_EQ(c.SourceNetworks->size(), 2u);
  EXPECT_EQ((*c.SourceNetworks)[0].ToString(), "10.0.0.0/8");
  EXPECT_EQ((*c.SourceNetworks)[1].ToString(), "2001:db8::/32");
  EXPECT_EQ(c.Methods, WafMethodSet{"GET"});
  ASSERT_TRUE(c.PathRegex.has_value());
  // Patterns are searched rather than matched in full: "^/admin" matches "/admin/users" because
  // nothing anchors the end.
  EXPECT_TRUE(c.PathRegex->IsMatch("/admin/users"));
  EXPECT_FALSE(c.PathRegex->IsMatch("/public"));
  EXPECT_EQ(c.PathRegex->MatchTimeout(), std::chrono::milliseconds(100));
  EXPECT_EQ(c.HeaderName, "X-Api-Key");
  ASSERT_TRUE(c.HeaderValueRegex.has_value());
  EXPECT_TRUE(c.HeaderValueRegex->IsMatch("secret"));
  EXPECT_EQ(c.MaxBodyBytes, 4096);
}

TEST(WafRuleCompiler, AbsentConditionsStayAbsent) {
  struct Case {
    const char* what;
    std::function<void(WafRuleModel&)> edit;
  };
  // Null lists, empty lists and empty patterns all leave their condition absent, as does a blank
  // header name with no value pattern; MaxBodyBytes stays absent unless set.
  for (const Case& c : {
           Case{"defaults: null lists and patterns", [](WafRuleModel&) {}},
           Case{"empty lists, empty patterns",
                [](WafRuleModel& r) {
                  r.SourceCidrs = StringList{};
                  r.Methods = StringList{};
                  r.PathPattern = "";
                  r.HeaderName = "";
                  r.HeaderValuePattern = "";
                }},
           Case{"blank header name without a pattern", [](WafRuleModel& r) { r.HeaderName = " "; }},
       }) {
    WafRuleModel rule = BaseRule();
    c.edit(rule);
    const auto result = WafRuleCompiler::TryCompile(rule);
    ASSERT_TRUE(result.rule) << c.what;
    EXPECT_TRUE(result.errors.empty()) << c.what;
    EXPECT_FALSE(result.rule->SourceNetworks.has_value()) << c.what;
    EXPECT_FALSE(result.rule->Methods.has_value()) << c.what;
    EXPECT_FALSE(result.rule->PathRegex.has_value()) << c.what;
    EXPECT_FALSE(result.rule->HeaderName.has_value()) << c.what;
    EXPECT_FALSE(result.rule->HeaderValueRegex.has_value()) << c.what;
    EXPECT_FALSE(result.rule->MaxBodyBytes.has_value()) << c.what;
  }
}

TEST(WafRuleCompiler, MethodsAreTrimmedUpperCasedAndDeduplicated) {
  struct Case {
    models::List<std::string> methods;
    std::optional<WafMethodSet> expected;
  };
  // A list whose entries are all blank or null compiles to a present but empty set, whereas an
  // empty or null list leaves Methods absent; upper-casing also applies to non-ASCII letters.
  for (const Case& c : {
           // Worked trace: " get " and "GET" both become GET and "post" becomes POST, leaving two
           // entries.
           Case{StringList{" get ", "GET", "post"}, WafMethodSet{"GET", "POST"}},
           Case{StringList{"  "}, WafMethodSet{}},
           Case{StringList{std::nullopt, "", "\t"}, WafMethodSet{}},
           Case{StringList{std::nullopt, "delete"}, WafMethodSet{"DELETE"}},
           Case{StringList{"p\xC3\xA4tch"}, WafMethodSet{"P\xC3\x84TCH"}},  // invariant rules
           Case{StringList{}, std::nullopt},
           Case{std::nullopt, std::nullopt},
       }) {
    WafRuleModel rule = BaseRule();
    rule.Methods = c.methods;
    const auto result = WafRuleCompiler::TryCompile(rule);
    ASSERT_TRUE(result.rule);
    EXPECT_EQ(result.rule->Methods, c.expected);
  }
}

TEST(WafRuleCompiler, HeaderNameIsStoredTrimmed) {
  WafRuleModel rule = BaseRule();
  // The name is trimmed the same way with or without a value pattern, and without one no value
  // regex is compiled.
  rule.HeaderName = " \tUser-Agent  ";
  const auto without_pattern = WafRuleCompiler::TryCompile(rule);
  ASSERT_TRUE(without_pattern.rule);
  EXPECT_EQ(without_pattern.rule->HeaderName, "User-Agent");
  EXPECT_FALSE(without_pattern.rule->HeaderValueRegex.has_value());

  rule.HeaderValuePattern = "curl";
  const auto with_pattern = WafRuleCompiler::TryCompile(rule);
  ASSERT_TRUE(with_pattern.rule);
  EXPECT_EQ(with_pattern.rule->HeaderName, "User-Agent");
  ASSERT_TRUE(with_pattern.rule->HeaderValueRegex.has_value());
  // The value pattern is searched too, so "curl" matches "curl/8.0".
  EXPECT_TRUE(with_pattern.rule->HeaderValueRegex->IsMatch("curl/8.0"));
}

// Patterns are not trimmed, unlike header names: "   " is a regex for three spaces, matching "/a
// b" but not "/a b"; only an empty pattern counts as absent.
TEST(WafRuleCompiler, BlankPatternsAreCompiled) {
  WafRuleModel rule = BaseRule();
  rule.PathPattern = "   ";
  rule.HeaderName = "X-Pad";
  rule.HeaderValuePattern = " ";
  const auto result = WafRuleCompiler::TryCompile(rule);
  ASSERT_TRUE(result.rule);
  ASSERT_TRUE(result.rule->PathRegex.has_value());
  EXPECT_TRUE(result.rule->PathRegex->IsMatch("/a   b"));
  EXPECT_FALSE(result.rule->PathRegex->IsMatch("/a b"));
  ASSERT_TRUE(result.rule->HeaderValueRegex.has_value());
  EXPECT_TRUE(result.rule->HeaderValueRegex->IsMatch("a b"));
}

// Any error means no rule, and the error list is compared whole, so wording and order both matter.
TEST(WafRuleCompiler, ProblemsAreReportedInOrderAndYieldNoRule) {
  struct Case {
    const char* what;
    std::function<void(WafRuleModel&)> edit;
    std::vector<std::string> errors;
  };
  // Shared by the path and header cases, since both compile "(" and get the same reason.
  const std::string bad_paren = "is not a valid regex (missing closing parenthesis at offset 1).";
  for (const Case& c : {
           Case{"one bad network among good ones",
                [](WafRuleModel& r) {
                  // One error per bad entry, quoting it; valid entries beside it do not suppress
                  // the error, and a null entry is quoted as empty.
                  r.SourceCidrs = StringList{"10.0.0.0/8", "not-a-network", "::1/128"};
                },
                {Error("SourceCidrs entry 'not-a-network' is not a valid CIDR.")}},
           Case{"a null network entry",
                [](WafRuleModel& r) { r.SourceCidrs = StringList{std::nullopt}; },
                {Error("SourceCidrs entry '' is not a valid CIDR.")}},
           Case{"host bits and prefix out of range",
                [](WafRuleModel& r) {
                  r.SourceCidrs = StringList{"10.0.0.1/8", "10.0.0.0/33"};
                },
                {Error("SourceCidrs entry '10.0.0.1/8' is not a valid CIDR."),
                 Error("SourceCidrs entry '10.0.0.0/33' is not a valid CIDR.")}},
           Case{"unbalanced path pattern",
                [](WafRuleModel& r) { r.PathPattern = "("; },
                {Error("PathPattern " + bad_paren)}},
           Case{"header value pattern with a blank header name",
                [](WafRuleModel& r) {
                  // A blank header name counts as no name, so a value pattern beside it is an
                  // error; a blank pattern still counts as present and needs a name too.
                  r.HeaderName = "   ";
                  r.HeaderValuePattern = "x";
                },
                {Error("HeaderValuePattern requires HeaderName.")}},
           Case{"blank header value pattern without a header name",
                [](WafRuleModel& r) { r.HeaderValuePattern = " "; },
                {Error("HeaderValuePattern requires HeaderName.")}},
           Case{"invalid header value pattern",
                [](WafRuleModel& r) {
                  // With a usable name, the pattern's own compile error is reported instead; as
                  // the next case's title says, patterns are read as ECMAScript, so an inline (?i)
                  // group is rejected.
                  r.HeaderName = "X-A";
                  r.HeaderValuePattern = "(";
                },
                {Error("HeaderValuePattern " + bad_paren)}},
           Case{"path pattern in the engine's own dialect, not ECMAScript",
                [](WafRuleModel& r) { r.PathPattern = "(?i)^/admin"; },
                {Error("PathPattern is not a valid regex (invalid group at offset 0).")}},
           Case{"header value pattern the match engine cannot run",
                [](WafRuleModel& r) {
                  // This lookbehind is reported as one the match engine cannot run, so the rule
                  // fails although the header name is valid.
                  r.HeaderName = "Referer";
                  r.HeaderValuePattern = "(?<=^https?://[^/]*)/admin";
                },
                {Error("HeaderValuePattern is not a valid regex (the pattern uses a "
                       "variable-length lookbehind at offset 0, which the match engine cannot "
                       "run).")}},
           Case{"network first, then path, then header value",
                [](WafRuleModel& r) {
                  // Fields are checked networks first, then path, then header value, whatever
                  // order the model was edited in; the header value reports the missing name and
                  // is not compiled.
                  r.HeaderValuePattern = "(";
                  r.PathPattern = "(";
                  r.SourceCidrs = StringList{"bad"};
                },
                {Error("SourceCidrs entry 'bad' is not a valid CIDR."),
                 Error("PathPattern " + bad_paren),
                 Error("HeaderValuePattern requires HeaderName.")}},
       }) {
    WafRuleModel rule = BaseRule();
    c.edit(rule);
    const auto result = WafRuleCompiler::TryCompile(rule);
    EXPECT_FALSE(result.rule) << c.what;
    EXPECT_EQ(result.errors, c.errors) << c.what;
  }
}

TEST(WafRuleCompiler, LabelOfARuleWithoutName) {
  WafRuleModel rule;
  rule.Name.reset();
  rule.PathPattern = "[";
  const auto result = WafRuleCompiler::TryCompile(rule);
  // A rule with no name still gets a label, with empty quotes after its default id.
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0],
            "WAF rule 00000000000000000000000000000000 '': PathPattern is not a valid regex "
            "(missing terminating ] for character class at offset 1).");
}

TEST(WafRuleCompiler, TryCompileRegexAppendsAtMostOneError) {
  std::vector<std::string> errors{"earlier"};
  // Null and empty patterns return nullopt and append nothing, so only the two invalid patterns
  // below add errors, after the existing entry.
  EXPECT_FALSE(WafRuleCompiler::TryCompileRegex(std::nullopt, "L", "F", errors).has_value());
  EXPECT_FALSE(WafRuleCompiler::TryCompileRegex(std::string(), "L", "F", errors).has_value());
  EXPECT_TRUE(WafRuleCompiler::TryCompileRegex("a+", "L", "F", errors).has_value());
  const auto lookbehind = WafRuleCompiler::TryCompileRegex("(?<=a+)b", "L", "F", errors);
  ASSERT_TRUE(lookbehind.has_value());
  EXPECT_TRUE(lookbehind->IsMatch("caab"));
  EXPECT_FALSE(lookbehind->IsMatch("cb"));
  EXPECT_FALSE(WafRuleCompiler::TryCompileRegex("a)", "L", "F", errors).has_value());
  // A possessive quantifier is not accepted: the second + has nothing to repeat.
  EXPECT_FALSE(WafRuleCompiler::TryCompileRegex("a++", "L", "F", errors).has_value());
  // Each message is the label argument, a colon, then the field argument and the reason; the
  // earlier entry stays first.
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "earlier", "L: F is not a valid regex (unmatched closing parenthesis at offset 1).",
                "L: F is not a valid regex (nothing to repeat at offset 2)."}));
}

}  // namespace
}  // namespace tallwick::worker::frontend
