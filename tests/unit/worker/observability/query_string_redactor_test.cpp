// Query strings as they reach the access log: values of sensitive keys replaced, everything else
// left exactly as the client wrote it unless a rebuild was needed.
#include "worker/observability/query_string_redactor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallwick::worker::observability {
namespace {

struct Case {
  const char* query;
  std::vector<std::string> keys;
  const char* logged;
};

class QueryStringRedactorTable : public ::testing::TestWithParam<Case> {};

TEST_P(QueryStringRedactorTable, LogsWhatTheTableSays) {
  const Case& c = GetParam();
  std::string storage;
  EXPECT_EQ(QueryStringRedactor::Redact(c.query, c.keys, storage), c.logged) << c.query;
}

const std::vector<std::string> kRef{"ref"};

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryStringRedactorTable,
    ::testing::Values(
        Case{"", kRef, ""}, Case{"?", kRef, "?"}, Case{"?ref=1", {}, "?ref=1"},
        // Names match without regard to case and keep the case they were written in.
        Case{"?REF=abc&b=1", kRef, "?REF=REDACTED&b=1"},
        Case{"?ref=a&ref=b", kRef, "?ref=REDACTED"},
        Case{"?REF=abc&b=1", {"other"}, "?REF=abc&b=1"},
        Case{"?ref=a&ref=b", {"other"}, "?ref=a&ref=b"},
        // A rebuild decodes and encodes the other names and values again.
        Case{"?x=a+b&ref=1", kRef, "?x=a%20b&ref=REDACTED"},
        Case{"?a=1&a=2&ref=z", kRef, "?a=1,2&ref=REDACTED"},
        Case{"?A=1&ref=z&a=2", kRef, "?A=1,2&ref=REDACTED"},
        // Nothing matches: the input comes back in its own encoding, "?" or not.
        Case{"?x=a+b&y=%7e", kRef, "?x=a+b&y=%7e"}, Case{"x=1", kRef, "x=1"},
        // Without a leading "?" the rebuilt query still has one.
        Case{"ref=1&x=2", kRef, "?ref=REDACTED&x=2"},
        // Escaped names match; empty segments go; a name without "=" has an empty value.
        Case{"?%72ef=secret", kRef, "?ref=REDACTED"}, Case{"?r%45f=1", kRef, "?rEf=REDACTED"},
        Case{"?&&ref=1&&flag&", kRef, "?ref=REDACTED&flag="}, Case{"?ref", kRef, "?ref=REDACTED"},
        Case{"?x==1&ref=2", kRef, "?x=%3D1&ref=REDACTED"},
        // Characters left as they are, and those escaped (upper-case digits).
        Case{"?k=-._~!$()*,;@&ref=1", kRef, "?k=-._~!$()*,;@&ref=REDACTED"},
        Case{"?k=%2f%3a%20%27&ref=1", kRef, "?k=%2F%3A%20%27&ref=REDACTED"},
        // Malformed escapes stay as written (and their "%" is escaped on the way out).
        Case{"?k=%zz%4&ref=1", kRef, "?k=%25zz%254&ref=REDACTED"},
        Case{"?k=%&ref=1", kRef, "?k=%25&ref=REDACTED"},
        // UTF-8: escapes that form it are decoded; bytes that do not stay as their escapes.
        Case{"?k=%C3%A9t%C3%A9&ref=1", kRef, "?k=%C3%A9t%C3%A9&ref=REDACTED"},
        Case{"?k=caf\xC3\xA9&ref=1", kRef, "?k=caf%C3%A9&ref=REDACTED"},
        Case{"?k=%FF%C3&ref=1", kRef, "?k=%25FF%25C3&ref=REDACTED"},
        Case{"?k=%C3%28&ref=1", kRef, "?k=%25C3(&ref=REDACTED"},
        Case{"?k=%ED%A0%80&ref=1", kRef, "?k=%25ED%25A0%2580&ref=REDACTED"},
        Case{"?ref=%C3", kRef, "?ref=REDACTED"},
        // Several keys; a key matches only a whole name.
        Case{"?token=t&code=c&refx=1", {"code", "token"}, "?token=REDACTED&code=REDACTED&refx=1"},
        Case{"?refx=1&xref=2", kRef, "?refx=1&xref=2"}));

TEST(QueryStringRedactor, AnUnchangedQueryIsTheCallersOwnText) {
  const std::string query = "?a=1&b=two&c=%20";
  std::string storage;
  const std::string_view logged = QueryStringRedactor::Redact(query, kRef, storage);
  EXPECT_EQ(logged.data(), query.data());
  EXPECT_TRUE(storage.empty());
}

TEST(QueryStringRedactor, ALongRunOfEscapesIsDecodedAsAWhole) {
  std::string value;
  for (int i = 0; i < 63; ++i)
    value += "%41";
  const std::string query = "?k=" + value + "%C3%A9&ref=1";
  std::string storage;
  EXPECT_EQ(QueryStringRedactor::Redact(query, kRef, storage),
            "?k=" + std::string(63, 'A') + "%C3%A9&ref=REDACTED");
}

}  // namespace
}  // namespace tallwick::worker::observability
