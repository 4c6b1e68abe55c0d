/*
 * Checks which paths pass as ACME challenge requests: the prefix matches regardless of case, must
 * start the path, and must end there or be followed by a slash, so "acme-challengeX" and
 * "acme-challenge-other" fail.
 */
#include "worker/frontend/acme_challenge_pass_through.h"

#include <gtest/gtest.h>

namespace tallwick::worker::frontend {
namespace {

TEST(AcmeChallengePassThrough, PathRules) {
  struct Case {
    const char* path;
    bool passes;
  };
  for (const Case& c :
       {Case{"/.WELL-KNOWN/ACME-CHALLENGE/Tok", true}, Case{"/.well-known/acme-challenge", true},
        Case{"/.well-known/acme-challenge/", true}, Case{"/.well-known/acme-challengeX", false},
        Case{"/.well-known/acme-challenge-other/x", false}, Case{"/.well-known/acme", false},
        Case{"/x/.well-known/acme-challenge/tok", false}}) {
    EXPECT_EQ(IsAcmeChallengePath(c.path), c.passes) << c.path;
  }
}

}  // namespace
}  // namespace tallwick::worker::frontend
