#pragma once

// The host guard's first check: ACME HTTP-01 challenges ("/.well-known/acme-challenge" and below)
// reach the challenge relay whatever their host, on both listeners, with no further host check.

#include <string_view>

namespace tallwick::worker::frontend {

// Whether the path is "/.well-known/acme-challenge" or below it, in any letter case.
bool IsAcmeChallengePath(std::string_view path) noexcept;

}  // namespace tallwick::worker::frontend
