#include "platform/telemetry/tag.h"

#include <gtest/gtest.h>

namespace tallwick::platform::telemetry {
namespace {

// Compile-time keys are written by the exporters without a UTF-8 check, so the check their
// constructors run must refuse what a decoder would.
static_assert(detail::IsWellFormedUtf8("http.request.method"));
static_assert(detail::IsWellFormedUtf8("h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"));
static_assert(detail::IsWellFormedUtf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
static_assert(!detail::IsWellFormedUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
static_assert(!detail::IsWellFormedUtf8("\xC0\xAF"));          // overlong '/'
static_assert(!detail::IsWellFormedUtf8("\xE0\x80\xAF"));      // overlong, three bytes
static_assert(!detail::IsWellFormedUtf8("\xED\xA0\x80"));      // a surrogate
static_assert(!detail::IsWellFormedUtf8("a\xC3"));             // cut short
static_assert(
    !detail::IsWellFormedUtf8("\xC3"
                              "a"));  // a bad continuation
static_assert(!detail::IsWellFormedUtf8("\xFF"));
static_assert(!detail::IsWellFormedUtf8("\x80"));  // a continuation alone

TEST(TagKey, KeepsCompileTimeKeysAsViewsAndCopiesTheRest) {
  static constexpr TagName kName("http.route");
  const TagKey named(kName);
  EXPECT_TRUE(named.IsStatic());
  EXPECT_EQ(named.View().data(), kName.View().data());

  std::string runtime = "http.route";
  const TagKey copied(TagKeyView{runtime});
  EXPECT_FALSE(copied.IsStatic());
  runtime[0] = 'X';
  EXPECT_EQ(copied, "http.route");
  EXPECT_EQ(copied, named);
}

}  // namespace
}  // namespace tallwick::platform::telemetry
