// Checking minisign signatures (Ed25519): the public key, the signature file's four lines, the
// legacy signature over the data ("Ed") and the one over its BLAKE2b-512 hash ("ED"), and the
// global signature that binds the trusted comment.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::platform {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// A public key file's text ("untrusted comment: …" and the key line) or the key line alone.
// Fails with "ключ подписи обновлений: {}".
[[nodiscard]] Result<MinisignKey> parse_minisign_key(std::string_view text);

// The key as the build setting holds it: Base64 of the key file's text.
[[nodiscard]] Result<MinisignKey> decode_minisign_key_setting(std::string_view base64_text);

// Checks `signature_text` (a .minisig file's text) over `data` with `key`: the key id, the
// signature of the data and the global signature over the trusted comment. Answers the trusted
// comment. Fails with "подпись обновления: {}" and the reason.
[[nodiscard]] Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                                                  std::string_view signature_text);

}  // namespace velmo::platform
