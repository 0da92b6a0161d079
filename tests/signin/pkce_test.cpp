/*
 * Checks pkce_challenge() against the verifier and challenge pair published as the example in RFC
 * 7636.
 */
#include "signin/pkce.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Pkce, ChallengeOfTheStandardsExample) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

} // namespace
} // namespace velmo
