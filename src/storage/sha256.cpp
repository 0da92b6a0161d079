#include "storage/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cassert>

namespace velmo {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  bool done = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1;
  // SHA-256 of memory has no failure of its own; only a broken crypto library gets here.
  assert(done && length == 32 && "SHA-256 digest");
  (void)done;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace velmo
