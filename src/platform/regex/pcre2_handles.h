#pragma once

// Owning handles of PCRE2 objects. Private to this folder: include it from .cpp files only, so
// that pcre2.h stays out of every public header.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

namespace tallwick::platform::regex::detail {

template <auto Free>
struct Pcre2Deleter {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

using CodePtr = std::unique_ptr<pcre2_code, Pcre2Deleter<pcre2_code_free>>;
using CompileContextPtr =
    std::unique_ptr<pcre2_compile_context, Pcre2Deleter<pcre2_compile_context_free>>;
using MatchContextPtr =
    std::unique_ptr<pcre2_match_context, Pcre2Deleter<pcre2_match_context_free>>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, Pcre2Deleter<pcre2_match_data_free>>;
using JitStackPtr = std::unique_ptr<pcre2_jit_stack, Pcre2Deleter<pcre2_jit_stack_free>>;

// The engine's text for an error code ("missing closing parenthesis").
std::string ErrorMessage(int error_code);

}  // namespace tallwick::platform::regex::detail
