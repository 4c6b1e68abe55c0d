#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tallwick::platform::regex {
namespace {

Regex Compile(std::string_view pattern,
              std::chrono::milliseconds timeout = Regex::kDefaultMatchTimeout) {
  auto result = Regex::TryCompile(pattern, timeout);
  if (!result.regex) throw std::runtime_error(result.error);
  return *result.regex;
}

TEST(Regex, InvalidPatternsReportTheFaultWithItsOffset) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  for (const Case& c : {Case{"(", "missing closing parenthesis at offset 1"},
                        Case{"a)", "unmatched closing parenthesis at offset 1"},
                        Case{"[b-a]", "range out of order in character class at offset 3"},
                        Case{"x{2,1}", "numbers out of order in {} quantifier at offset 5"}}) {
    const auto result = Regex::TryCompile(c.pattern);
    EXPECT_FALSE(result.regex.has_value()) << c.pattern;
    EXPECT_EQ(result.error, c.error) << c.pattern;
  }
}

TEST(Regex, MatchesWithEcmaScriptLikeRules) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool match;
  };
  for (const Case& c : {
           Case{"^/admin", "/admin/users", true}, Case{"^/admin", "/public/admin", false},
           Case{"admin", "/public/admin", true},  // anywhere in the subject
           Case{"", "anything", true}, Case{"   ", "a   b", true}, Case{"   ", "a b", false},
           Case{"^\\u0041$", "A", true},       // \uXXXX escape
           Case{"^\\x41$", "A", true},         // \xXX escape
           Case{"^(?:(a)|b)\\1$", "b", true},  // unset back-reference matches empty
           Case{"^\\d+$", "123", true},
           Case{"^\\d$", "\u0663", false},  // ARABIC-INDIC DIGIT THREE: \d is ASCII only
           Case{"^\\w$", "\u00E9", false},  // \w is ASCII only
           Case{"^.$", "\u00E9", true},     // one character of two bytes
           Case{"^b\u00FCcher$", "b\u00FCcher", true},
           Case{"^SELECT", "select * from t", false},  // no flags: case counts
           Case{"^/a.-$", "/a\xFF-", false},           // an invalid byte matches nothing ...
           Case{"^/a", "/a\xFF-", true},               // ... but does not fail the match
       }) {
    EXPECT_EQ(Compile(c.pattern).IsMatch(c.subject), c.match) << c.pattern << " ~ " << c.subject;
  }
}

TEST(Regex, CopiesShareTheExpression) {
  const Regex a = Compile("^x+$", std::chrono::milliseconds(250));
  const Regex b = a;
  EXPECT_EQ(b.Pattern(), "^x+$");
  EXPECT_EQ(b.MatchTimeout(), std::chrono::milliseconds(250));
  EXPECT_TRUE(b.IsMatch("xxx"));
  EXPECT_EQ(Compile("a").MatchTimeout(), std::chrono::milliseconds(100));
}

// A match that recurses deeply on a long subject outgrows the JIT's stack and must still give
// the right answer. (The generous time-out keeps slow builds, such as sanitizer builds, from
// turning this into a time-out.)
TEST(Regex, DeepMatchesOnLongSubjectsComplete) {
  const Regex r = Compile("^(?:a|b)*$", std::chrono::seconds(10));
  EXPECT_TRUE(r.IsMatch(std::string(60'000, 'a')));
  EXPECT_FALSE(r.IsMatch(std::string(60'000, 'a') + "c"));
}

// Nested quantifiers against a subject that almost matches take exponential time; the match must
// stop with a time-out instead.
TEST(Regex, CatastrophicBacktrackingTimesOut) {
  const Regex r = Compile("^(a+)+$");
  const std::string subject = std::string(64, 'a') + "!";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(r.IsMatch(subject), RegexMatchTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The time-out left the thread's state usable.
  EXPECT_TRUE(r.IsMatch("aaaa"));
}

// A subject long enough to outgrow the JIT's stack (the match then goes on in the interpreter) is
// still bounded by the time-out.
TEST(Regex, TimeOutStopsMatchesOnLongSubjects) {
  const Regex r = Compile("^(?:a|b)*(?:(?:a|b)*)*$", std::chrono::milliseconds(20));
  EXPECT_TRUE(r.IsMatch("abab"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(r.IsMatch(std::string(60'000, 'a') + "!"), RegexMatchTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(Regex, ManyThreadsMatchOneExpression) {
  const Regex r = Compile("^/api/v[0-9]+/users/\\d+$");
  const Regex slow = Compile("^(a+)+$", std::chrono::milliseconds(20));
  std::atomic<int> wrong{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        const bool good = (i + t) % 2 == 0;
        const std::string path = good ? "/api/v2/users/" + std::to_string(i) : "/api/v2/users/x";
        if (r.IsMatch(path) != good) ++wrong;
      }
      try {
        slow.IsMatch(std::string(64, 'a') + "!");
      } catch (const RegexMatchTimeoutError&) {
        ++timeouts;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(timeouts.load(), 8);
}

}  // namespace
}  // namespace tallwick::platform::regex
