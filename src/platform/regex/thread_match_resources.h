#pragma once

// Private to this folder (see pcre2_handles.h).

#include "platform/regex/pcre2_handles.h"

namespace tallwick::platform::regex::detail {

// What a match needs besides the compiled expression, one set per thread, so that any number of
// threads match the same expression at once without locks or allocations: a match context with
// the thread's JIT stack and without a match limit (time is the limit), and match data for
// expressions run by the JIT.
//
// The interpreter keeps its backtracking frames in the match data it is given, so matches run by
// the interpreter get match data of their own, released when they end; a thread does not hold on
// to the memory of its largest match.
struct ThreadMatchResources {
  MatchContextPtr context;
  JitStackPtr jit_stack;  // null when the JIT is not available
  MatchDataPtr jit_match_data;

  // The calling thread's set, created on its first use.
  static ThreadMatchResources& Current();
};

// Match data for a single match.
MatchDataPtr NewMatchData();

}  // namespace tallwick::platform::regex::detail
