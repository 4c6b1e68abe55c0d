#pragma once

// The fuzz targets' assertion: a broken property names itself on stderr and aborts, so libFuzzer
// keeps the input that broke it.

#include <cstdio>
#include <cstdlib>

namespace tallwick::fuzz {

inline void Check(bool condition, const char* property) {
  if (condition) return;
  std::fprintf(stderr, "Property broken: %s\n", property);
  std::abort();
}

}  // namespace tallwick::fuzz
