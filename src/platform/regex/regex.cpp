#include "platform/regex/regex.h"

#include <new>

#include "platform/regex/ecmascript_pattern.h"
#include "platform/regex/match_deadline.h"
#include "platform/regex/pcre2_handles.h"
#include "platform/regex/thread_match_resources.h"

namespace tallwick::platform::regex {
namespace {

// The translated patterns are written for these options and no others: UTF mode (subjects are
// matched by code points; invalid UTF-8 in a subject fails to match instead of failing the
// match), and a back-reference to a group that is not set matches the empty string, as in
// ECMAScript. No PCRE2_UCP: \b keeps its ASCII meaning, and the translation writes every other
// class out itself. The automatic callouts are what the match time-out runs on.
constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_MATCH_UNSET_BACKREF | PCRE2_AUTO_CALLOUT;

// PCRE2 does not take a null pointer for empty text in every version.
PCRE2_SPTR TextOf(std::string_view text) noexcept {
  return reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data());
}

}  // namespace

struct Regex::Compiled {
  std::string pattern;
  std::chrono::milliseconds match_timeout;
  detail::CodePtr code;
  bool jit_compiled;
};

RegexCompileResult Regex::TryCompile(std::string_view pattern,
                                     std::chrono::milliseconds match_timeout) {
  auto translation = TranslateEcmaScriptPattern(pattern);
  if (!translation.pcre2_pattern) return {std::nullopt, std::move(translation.error)};
  const std::string& translated = *translation.pcre2_pattern;

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  detail::CodePtr code(pcre2_compile(TextOf(translated), translated.size(), kCompileOptions,
                                     &error_code, &error_offset, nullptr));
  if (!code) {
    // Only the engine's size limits are left to refuse a translated pattern.
    return {std::nullopt,
            "the match engine cannot run this pattern (" + detail::ErrorMessage(error_code) + ")"};
  }
  // Without the JIT (not available on this platform) the expression runs on the interpreter.
  const bool jit_compiled = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0;
  return {Regex(std::make_shared<const Compiled>(
              Compiled{std::string(pattern), match_timeout, std::move(code), jit_compiled})),
          {}};
}

bool Regex::IsMatch(std::string_view subject) const {
  auto& thread = detail::ThreadMatchResources::Current();
  pcre2_match_context* const context = thread.context.get();
  detail::MatchDeadline deadline(compiled_->match_timeout);
  pcre2_set_callout(context, &detail::MatchDeadline::Callout, &deadline);

  const auto run = [&](std::uint32_t options, pcre2_match_data* data) {
    return pcre2_match(compiled_->code.get(), TextOf(subject), subject.size(), 0, options, data,
                       context);
  };
  int rc = 0;
  if (compiled_->jit_compiled) {
    rc = run(0, thread.jit_match_data.get());
  }
  if (!compiled_->jit_compiled || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The interpreter continues on the same clock, so both runs together stay within the time-out.
    const detail::MatchDataPtr data = detail::NewMatchData();
    rc = run(PCRE2_NO_JIT, data.get());
  }
  pcre2_set_callout(context, nullptr, nullptr);

  if (rc >= 0) return true;  // 0: a match with more groups than the match data holds
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_CALLOUT && deadline.Expired()) {
    throw RegexMatchTimeoutError(compiled_->pattern, compiled_->match_timeout);
  }
  throw RegexMatchError("Matching the regular expression '" + compiled_->pattern +
                        "' failed: " + detail::ErrorMessage(rc) + ".");
}

const std::string& Regex::Pattern() const noexcept {
  return compiled_->pattern;
}

std::chrono::milliseconds Regex::MatchTimeout() const noexcept {
  return compiled_->match_timeout;
}

}  // namespace tallwick::platform::regex
