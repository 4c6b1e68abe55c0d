#include "platform/regex/thread_match_resources.h"

#include <cstdint>
#include <new>

namespace tallwick::platform::regex::detail {
namespace {

// The JIT's own stack starts small and may grow to the maximum; a match that needs more is run
// again by the interpreter, whose frames live on the heap.
constexpr std::size_t kJitStackStartBytes = 32 * 1024;
constexpr std::size_t kJitStackMaxBytes = 1024 * 1024;

ThreadMatchResources Create() {
  ThreadMatchResources resources;
  resources.context.reset(pcre2_match_context_create(nullptr));
  if (!resources.context) throw std::bad_alloc();
  pcre2_set_match_limit(resources.context.get(), UINT32_MAX);
  resources.jit_stack.reset(
      pcre2_jit_stack_create(kJitStackStartBytes, kJitStackMaxBytes, nullptr));
  if (resources.jit_stack) {
    pcre2_jit_stack_assign(resources.context.get(), nullptr, resources.jit_stack.get());
  }
  resources.jit_match_data = NewMatchData();
  return resources;
}

}  // namespace

ThreadMatchResources& ThreadMatchResources::Current() {
  thread_local ThreadMatchResources resources = Create();
  return resources;
}

MatchDataPtr NewMatchData() {
  // One pair of offsets is enough to tell whether there is a match; the engine reports a match
  // with more groups than that as a match still.
  MatchDataPtr data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data;
}

}  // namespace tallwick::platform::regex::detail
