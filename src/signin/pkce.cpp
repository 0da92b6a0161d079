#include "signin/pkce.hpp"

#include "common/base64.hpp"
#include "storage/storage.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace velmo {

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Hashing bytes in memory fails only when the crypto library itself is broken; a sign-in must
  // not go on with a wrong proof.
  if (!EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr)) {
    std::fputs("SHA-256 не вычислен\n", stderr);
    std::abort();
  }
  return url_safe_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

} // namespace velmo
