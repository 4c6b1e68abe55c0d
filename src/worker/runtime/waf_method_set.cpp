#include "worker/runtime/waf_method_set.h"

#include <locale.h>
#include <wctype.h>

#include <string_view>

#include "platform/core/text.h"
#include "platform/core/utf8.h"

namespace tallwick::worker::runtime {
namespace {

// The Unicode-aware C locale, created once; nullptr when the system lacks it.
locale_t UnicodeLocale() {
  static const locale_t locale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Upper case by the Unicode simple case mapping, independent of the process's locale; bytes that
// are not UTF-8 are kept as they are.
std::string ToUpperInvariant(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 32) : text[i]);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = platform::DecodeUtf8(text, i, cp);
    if (length == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const locale_t locale = UnicodeLocale();
    platform::AppendUtf8(
        out, locale != nullptr ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale))
                               : cp);
    i += length;
  }
  return out;
}

}  // namespace

std::optional<WafMethodSet> NormalizeWafMethods(const models::List<std::string>& methods) {
  if (!methods || methods->empty()) return std::nullopt;
  WafMethodSet set;
  for (const auto& entry : *methods) {
    if (!entry) continue;
    const std::string_view method = platform::TrimWhiteSpace(*entry);
    if (!method.empty()) set.insert(ToUpperInvariant(method));
  }
  return set;
}

}  // namespace tallwick::worker::runtime
