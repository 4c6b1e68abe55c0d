/*
 * Tests TranslateEcmaScriptPattern, which turns an ECMAScript pattern either into a PCRE2 pattern
 * or into an error message carrying an offset. It also tests Regex::TryCompile, which is expected
 * to accept the same patterns. The cases cover accepted syntax, the exact text of syntax errors, a
 * separate message template for constructs the match engine cannot run, and match results that
 * follow ECMAScript. The match cases go through ExpectMatches, so translation and compilation are
 * exercised together.
 */
#include "platform/regex/ecmascript_pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/regex/regex.h"

namespace tallwick::platform::regex {
namespace {

// One pattern, one subject, and whether IsMatch is expected to find the pattern in the subject.
struct MatchCase {
  const char* pattern;
  std::string subject;
  bool match;
};

// Goes through Regex::TryCompile rather than the translator alone. ASSERT_TRUE ends the helper at
// the first pattern that does not compile, printing its error, so the empty optional is never
// dereferenced.
void ExpectMatches(std::initializer_list<MatchCase> cases) {
  for (const MatchCase& c : cases) {
    const auto compiled = Regex::TryCompile(c.pattern);
    ASSERT_TRUE(compiled.regex.has_value()) << c.pattern << ": " << compiled.error;
    EXPECT_EQ(compiled.regex->IsMatch(c.subject), c.match) << c.pattern << " ~ " << c.subject;
  }
}

// Each pattern must both translate and compile. The web-compatibility entries are forms such as
// "\\8", a lone "{" or "]", or "\\c1" that are accepted here as plain text or legacy escapes
// instead of being refused.
TEST(EcmaScriptPattern, AcceptsTheGrammarWithTheWebCompatibilityRules) {
  for (const char* pattern : {
           "", "abc", "a|b|", "(a)(?:b)(?<name>c)\\k<name>", "a*?b+?c??d{2}?e{2,}?f{2,3}?",
           "(?=a)(?!b)(?<=c)(?<!d)", "(?<=a+)b", "(?<=ab?)c", "[a-z\\d_-]", "[^\\s\\S]", "[]",
           "[^]", "\\bword\\B", "^$",
           // The web-compatibility grammar:
           "\\1", "(a)\\2", "\\8\\9", "\\012\\400", "[\\d-z]", "[a-\\w]", "\\k", "[\\k]", "a\\c",
           "\\c1", "[\\c1\\c_]", "[\\c]", "{", "a{", "a{,5}", "x{1", "]", "}", "\\u{41}", "\\p{L}",
           "\\x4", "\\a\\e\\z\\-", "(?=a)*", "(?!a){2}",
           // Group names: identifiers, also written with escapes.
           "(?<$_é\\u0061\\u{62}>x)\\k<$_éab>", "(?<\u00C5ngstr\u00F6m>x)", "(?<a\u00B7b>x)",
           "\\k<n>(?<n>x)",  // a reference before its group
       }) {
    // On failure, result.error holds the reason and is printed next to the pattern.
    const auto result = TranslateEcmaScriptPattern(pattern);
    EXPECT_TRUE(result.pcre2_pattern.has_value()) << pattern << ": " << result.error;
    EXPECT_TRUE(Regex::TryCompile(pattern).regex.has_value()) << pattern;
  }
}

// Offsets count from zero in the pattern. In "[b-a]" the offset 3 points at the "a" that ends the
// reversed range. In "(" the offset 1 is the end of the pattern, where the closing parenthesis is
// missing.
TEST(EcmaScriptPattern, RefusesWhatTheGrammarRefusesWithThePosition) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  // Offsets past a character outside the Basic Multilingual Plane count UTF-16 code units. In
  // "\U0001F600(" the emoji fills units 0 and 1, so the "(" is at 2 and the missing ")" is
  // reported at 3. The emoji range is out of order because its ends are the first emoji's low
  // surrogate (unit 2) and the second emoji's high surrogate (unit 4), and the low surrogate is
  // the larger value. For "a\xFF" the offset is the byte 1.
  for (const Case& c : {
           Case{"(", "missing closing parenthesis at offset 1"},
           Case{"a)", "unmatched closing parenthesis at offset 1"},
           Case{"[", "missing terminating ] for character class at offset 1"},
           Case{"[b-a]", "range out of order in character class at offset 3"},
           Case{"x{2,1}", "numbers out of order in {} quantifier at offset 5"},
           // PCRE2 dialect that ECMAScript does not have:
           Case{"a++", "nothing to repeat at offset 2"},
           Case{"(?i)abc", "invalid group at offset 0"},
           Case{"(?>abc)", "invalid group at offset 0"},
           Case{"(?#x)", "invalid group at offset 0"},
           Case{"(?P<n>x)", "invalid group at offset 0"},
           Case{"(?<=a)*", "nothing to repeat at offset 6"},
           Case{"*a", "nothing to repeat at offset 0"},
           Case{"a|?", "nothing to repeat at offset 2"},
           Case{"^*", "nothing to repeat at offset 1"},
           Case{"\\b+", "nothing to repeat at offset 2"},
           Case{"{1}", "nothing to repeat at offset 0"},
           Case{"a{1}{2}", "nothing to repeat at offset 4"},
           Case{"a\\", "\\ at end of pattern at offset 1"},
           Case{"(?<n>a)(?<n>b)", "duplicate group name at offset 10"},
           Case{"(?<1>a)", "invalid group name at offset 3"},
           Case{"(?<>a)", "invalid group name at offset 3"},
           Case{"(?<\u00E9\u20AC>a)", "invalid group name at offset 3"},
           Case{"(?<n>a)\\k", "invalid named reference at offset 7"},
           Case{"(?<n>a)\\k<m>", "reference to an undefined group name at offset 7"},
           Case{"(?<n>a)[\\k]", "invalid escape at offset 8"},
           // Outside the Basic Multilingual Plane a character is two code units here:
           Case{"[\U0001F600-\U0001F602]", "range out of order in character class at offset 4"},
           Case{"\U0001F600(", "missing closing parenthesis at offset 3"},
           Case{"a\xFF", "invalid UTF-8 at offset 1"},
       }) {
    // Both the missing pattern and the exact message are checked, so changing either the wording
    // or the offset fails this test.
    const auto result = TranslateEcmaScriptPattern(c.pattern);
    EXPECT_FALSE(result.pcre2_pattern.has_value()) << c.pattern;
    EXPECT_EQ(result.error, c.error) << c.pattern;
  }
}

// Every pattern here is valid ECMAScript, but the engine cannot run it with ECMAScript's meaning.
// All the refusals share one sentence template that names the construct and its offset.
TEST(EcmaScriptPattern, RefusesWhatTheMatchEngineCannotRun) {
  struct Case {
    const char* pattern;
    const char* what;
  };
  for (const Case& c : {
           // "(?<=a(?:bc){0,99})d" has a bounded length, but it can be 1, 3, … up to 199
           // characters long. That is 100 different lengths, and this case expects the translator
           // to refuse that many. By contrast, "(?<=ab?)c", with two lengths, is accepted in the
           // first test.
           Case{"(?<=^a*)b", "a variable-length lookbehind at offset 0"},
           Case{"x(?<!\\.\\w+)", "a variable-length lookbehind at offset 1"},
           Case{"(?<=a(?:bc){0,99})d", "a lookbehind with too many different lengths at offset 0"},
           Case{"(a)(?<=\\1)", "a back-reference inside a lookbehind at offset 7"},
           Case{"(?<=(a))\\1", "a back-reference to a group inside a lookbehind at offset 8"},
           // ECMAScript clears the group at each repetition; the engine keeps the last capture.
           Case{"(?:(a)|b)+\\1",
                "a back-reference to a group that a repetition clears at offset 10"},
           Case{"(?:\\1(a))+", "a back-reference to a group that a repetition clears at offset 3"},
           Case{"(?:(a?))+\\1", "a back-reference to a group that a repetition clears at offset 9"},
           Case{"a{65536}", "a repetition count above 65535 at offset 1"},
           Case{"a{0,99999999999999999999}", "a repetition count above 65535 at offset 1"},
       }) {
    // The expected message is assembled from the case's description so that the shared wording is
    // checked for every construct.
    const auto result = TranslateEcmaScriptPattern(c.pattern);
    EXPECT_FALSE(result.pcre2_pattern.has_value()) << c.pattern;
    EXPECT_EQ(result.error,
              "the pattern uses " + std::string(c.what) + ", which the match engine cannot run")
        << c.pattern;
  }
  // Deeper nesting than any rule needs is refused rather than followed.
  const std::string deep = std::string(101, '(') + std::string(101, ')');
  // The 101 opening parentheses fill offsets 0 to 100, and the refusal is reported at 101.
  EXPECT_EQ(TranslateEcmaScriptPattern(deep).error,
            "parentheses are too deeply nested at offset 101");
  // The substring from 1 with length 200 drops one "(" and one ")", leaving 100 levels of nesting,
  // which is accepted. So 100 levels is the deepest nesting allowed.
  EXPECT_TRUE(TranslateEcmaScriptPattern(deep.substr(1, 200)).pcre2_pattern.has_value());
}

// Where ECMAScript and the match engine's own dialect differ. The expected results were produced
// by running each case through node's RegExp.
TEST(EcmaScriptPattern, MatchesAsEcmaScriptWhereTheDialectsDiffer) {
  ExpectMatches({
      MatchCase{"^\\s$", "\u00A0", true},
      MatchCase{"^\\s$", "\u2028", true},
      MatchCase{"^\\s$", "\uFEFF", true},
      MatchCase{"^\\s$", "\u3000", true},
      MatchCase{"^\\s$", "\u0085", false},
      MatchCase{"^\\s$", "\u180E", false},
      MatchCase{"^\\S$", "\u00A0", false},
      MatchCase{"^[^\\S\\n]$", " ", true},
      MatchCase{"^[^\\S\\n]$", "\n", false},
      MatchCase{"^[^\\S\\n]$", "\u00A0", true},
      MatchCase{"^.$", "\n", false},
      MatchCase{"^.$", "\r", false},
      MatchCase{"^.$", "\u2028", false},
      MatchCase{"^.$", "\u0085", true},
      MatchCase{"^.$", "\u00E9", true},
      MatchCase{"a$", "a\n", false},
      MatchCase{"^a$", "a", true},
      MatchCase{"^\\w$", "\u00E9", false},
      MatchCase{"^\\d$", "\u0663", false},
      MatchCase{"\\bb", "\u00E9b", true},
      MatchCase{"^[\\d-z]+$", "1-z", true},
      MatchCase{"^[\\d-z]+$", "a", false},
      MatchCase{"^[a-]$", "-", true},
      MatchCase{"^\\1(a)$", "a", true},
      MatchCase{"^(a)\\2$", "a\x02", true},
      MatchCase{"^\\8$", "8", true},
      MatchCase{"^\\k$", "k", true},
      MatchCase{"^a\\c$", "a\\c", true},
      MatchCase{"^[\\c]+$", "c\\", true},
      MatchCase{"^\\cJ$", "\n", true},
      MatchCase{"^[\\c1]$", "\x11", true},
      MatchCase{"^a{,2}$", "a{,2}", true},
      MatchCase{"^]$", "]", true},
      MatchCase{"^}{$", "}{", true},
      MatchCase{"^[^]$", "\n", true},
      MatchCase{"[]", "a", false},
      MatchCase{"^[]?a$", "a", true},
      MatchCase{"^\\0$", std::string(1, '\0'), true},
      MatchCase{"^\\012$", "\n", true},
      MatchCase{"^\\x4$", "x4", true},
      MatchCase{"^\\u{2}$", "uu", true},
      MatchCase{"^\\u0041\\x41$", "AA", true},
      MatchCase{"^\\p{L}$", "p{L}", true},
      MatchCase{"(?<=a+)b", "aab", true},
      MatchCase{"(?<=a+)b", "cb", false},
      MatchCase{"(?<=\\$ ?)\\d", "$ 5", true},
      MatchCase{"(?<=\\$ ?)\\d", "5", false},
      MatchCase{"(?<=^|/)admin", "x/admin", true},
      MatchCase{"(?<=^|/)admin", "xadmin", false},
      MatchCase{"(?<=ab?)c", "ac", true},
      MatchCase{"(?<=ab?)c", "abc", true},
      MatchCase{"(?<=ab?)c", "bc", false},
      MatchCase{"(?<!\\.(?:php|aspx?))\\?", "/a.asp?x", false},
      MatchCase{"(?<!\\.(?:php|aspx?))\\?", "/a.cgi?x", true},
      MatchCase{"^(?:([\"'])[^\"']*\\1,?)+$", "'a',\"b\"", true},
      MatchCase{"^(?:([\"'])[^\"']*\\1,?)+$", "'a\",", false},
      MatchCase{"^(?:(\\w)-)+\\1$", "a-b-b", true},
      MatchCase{"^(?:(\\w)-)+\\1$", "a-b-a", false},
      MatchCase{"^(b)?\\1+$", "", true},  // a repeated reference to an unset group
      MatchCase{"^(b)?\\1+$", "bb", true},
      MatchCase{"^(b)?\\1+$", "b", false},
      MatchCase{"(?<!a(?=b)*)c", "ac", false},
      MatchCase{"(?<!a(?=b)*)c", "bc", true},
      MatchCase{"(?<=\\.(?:php|aspx?))\\?", "/a.aspx?", true},
      MatchCase{"(?<=x(?:ab|c){2})y", "xcaby", true},
      MatchCase{"(?<=x(?:ab|c){2})y", "xcy", false},
      MatchCase{"(?<n>\\w)\\k<n>", "xx", true},
      MatchCase{"(?<n>\\w)\\k<n>", "xy", false},
      MatchCase{"^(?=a)*b", "b", true},
      MatchCase{"^(?=(a))?\\1a$", "a", true},
      MatchCase{"^(a)|\\1b$", "b", true},
      MatchCase{"^(?:a|())*?$", "", true},
      MatchCase{"x*?$", "xx", true},
      MatchCase{"^\\uD83D\\uDE00$", "\U0001F600", true},
  });
}

// Subjects are matched by code points: a character outside the Basic Multilingual Plane is one
// character, as ECMAScript counts it with the u flag (node's RegExp with "u" gave the results).
TEST(EcmaScriptPattern, CountsCharactersOutsideTheBasicPlaneAsOne) {
  // Because the subject is read by code points, "." and "[^a]" each consume the whole four-byte
  // emoji, and "+" repeats the emoji as one unit rather than only its second half.
  ExpectMatches({
      MatchCase{"^.$", "\U0001F600", true},
      MatchCase{"^[\U0001F600]$", "\U0001F600", true},
      MatchCase{"^\U0001F600+$", "\U0001F600\U0001F600", true},
      MatchCase{"^[^a]$", "\U0001F600", true},
  });
}

}  // namespace
}  // namespace tallwick::platform::regex
