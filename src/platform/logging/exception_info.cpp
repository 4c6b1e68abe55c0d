/*
 * Turns an exception given to a log call into a list of type-name and message pairs, outermost
 * first. Capture starts from either a reference or an exception pointer. CaptureChain records one
 * exception and, when it also derives from std::nested_exception, passes the nested pointer to
 * CapturePointer, which rethrows it to reach the object; the two alternate until no nested pointer
 * remains or kMaxDepth entries are held. An object that is not a std::exception is recorded as
 * "unknown exception" with an empty message.
 */
#include "platform/logging/exception_info.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace tallwick::platform::logging {
namespace {

// Enough for any real chain, and a guard against a chain that refers back to itself.
constexpr std::size_t kMaxDepth = 16;

std::string Demangle(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  // When demangling fails, the raw implementation name is kept rather than an empty string.
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
  // std::throw_with_nested throws a library wrapper derived from the given type; name that type.
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  // For example "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error": the
  // prefix and the closing '>' are cut.
  if (text.starts_with(kWrapper) && text.ends_with('>')) {
    text = text.substr(kWrapper.size(), text.size() - kWrapper.size() - 1);
  }
  return text;
}

void CaptureChain(const std::exception& exception, std::vector<ExceptionInfo>& out);

void CapturePointer(const std::exception_ptr& pointer, std::vector<ExceptionInfo>& out) {
  if (!pointer || out.size() >= kMaxDepth) return;
  try {
    // Rethrowing is the only way to see the stored object's type and what(); the catch clauses
    // sort it.
    std::rethrow_exception(pointer);
  } catch (const std::exception& exception) {
    CaptureChain(exception, out);
  } catch (...) {
    out.push_back(ExceptionInfo{"unknown exception", {}});
  }
}

void CaptureChain(const std::exception& exception, std::vector<ExceptionInfo>& out) {
  out.push_back(ExceptionInfo{Demangle(typeid(exception)), exception.what()});
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&exception)) {
    CapturePointer(nested->nested_ptr(), out);
  }
}

}  // namespace

std::vector<ExceptionInfo> ExceptionRef::Capture() const {
  std::vector<ExceptionInfo> chain;
  if (exception_ != nullptr) {
    CaptureChain(*exception_, chain);
  } else if (pointer_ != nullptr) {
    CapturePointer(*pointer_, chain);
  }
  return chain;
}

}  // namespace tallwick::platform::logging
