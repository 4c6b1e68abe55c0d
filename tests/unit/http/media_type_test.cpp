/*
 * Table test for CharsetOf. The charset name is matched regardless of case, with spaces allowed
 * around ';' and '=', semicolons inside quotes skipped and quoted values unescaped. It gives
 * nullopt when there is no parameter, the value is empty, '=' is missing, or a longer name merely
 * ends in charset.
 */
#include "platform/http/common/media_type.h"

#include <gtest/gtest.h>

namespace tallwick::platform::http {
namespace {

TEST(MediaType, CharsetParameter) {
  const struct {
    const char* content_type;
    std::optional<std::string> charset;
  } cases[] = {
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain ; CharSet = latin1 ", "latin1"},
      {"text/plain; format=flowed; charset=us-ascii; x=y", "us-ascii"},
      {R"(text/plain; charset="utf-8")", "utf-8"},
      {R"(text/plain; name="a;charset=x"; charset=latin1)", "latin1"},  // ";" inside quotes
      {R"(text/plain; charset="a\"b")", "a\"b"},
      {"text/plain; xcharset=utf-8", std::nullopt},
      {"text/plain", std::nullopt},
      {"", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain;; ;charset=utf-8", "utf-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CharsetOf(c.content_type), c.charset) << c.content_type;
}

}  // namespace
}  // namespace tallwick::platform::http
