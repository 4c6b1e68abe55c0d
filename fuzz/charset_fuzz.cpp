// Fuzzes what the ACME challenge relay reads from the controller's answer: the charset parameter of
// its Content-Type and the body's decoding to UTF-8.
//
// The charset, when found, is non-empty; the decoded text is well-formed UTF-8 whatever the bytes
// and the encoding, and text that is already well-formed UTF-8 without a byte-order mark comes out
// of the UTF-8 decoding unchanged.
//
// Input layout: the Content-Type value up to the first "\n", the body after it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/core/text_encoding.h"
#include "platform/core/utf8.h"
#include "platform/http/common/media_type.h"

namespace {

using tallwick::fuzz::Check;
using namespace tallwick::platform;

bool IsWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = DecodeUtf8(text, i, code_point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view content_type = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const std::optional<std::string> charset = http::CharsetOf(content_type);
  Check(!charset || !charset->empty(), "a charset found is not empty");
  if (charset) (void)FindTextEncoding(*charset);

  for (const TextEncoding encoding :
       {TextEncoding::Utf8, TextEncoding::Ascii, TextEncoding::Latin1}) {
    Check(IsWellFormedUtf8(DecodeToUtf8(body, encoding)), "the decoded text is well-formed UTF-8");
  }
  if (IsWellFormedUtf8(body) && !body.starts_with("\xEF\xBB\xBF")) {
    Check(DecodeToUtf8(body, TextEncoding::Utf8) == body, "well-formed UTF-8 stays as it is");
  }
  return 0;
}
