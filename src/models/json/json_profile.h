#pragma once

namespace tallwick::models {

// How member names are written and matched. Everything else (value forms, strictness, depth) is
// the same under every profile.
struct JsonProfile {
  // Names written and matched with their first letter in lower case.
  bool camel_case_names = false;
  // Names matched without regard to (ASCII) case.
  bool ignore_case = false;

  // The controller profile: names exactly as declared, matched with case.
  static const JsonProfile& Controller() noexcept;
  // The hub connection's profile: camelCase names, matched without regard to case.
  static const JsonProfile& Hub() noexcept;
};

}  // namespace tallwick::models
