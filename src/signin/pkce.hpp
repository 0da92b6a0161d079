// The proof that the program trading a sign-in code is the one that started the sign-in
// (PKCE with the S256 method).
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// SHA-256 of the verifier's bytes as URL-safe Base64 without padding: 43 characters.
std::string pkce_challenge(std::string_view verifier);

} // namespace velmo
