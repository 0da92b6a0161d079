// minisign signatures checked with libsodium.
#include "platform/minisign.hpp"

#include "common/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace velmo::platform {
namespace {

// Parses minisign public keys and checks signature files against them. Both start with lines_of
// and Base64 decoding, then cut the bytes at fixed offsets: two for the algorithm, eight for the
// key id, then the key or signature. verify_minisign checks the data first and the trusted comment
// second, and returns the comment only when both pass.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// The views point into text, which must outlive them. "a\r\nb\n\n" gives "a" and "b": trailing
// empty lines are dropped, while empty lines in the middle stay and count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ensure_sodium() {
  // The static runs sodium_init once, even with several threads; a positive result means it was
  // already initialized, and a failure is remembered.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::unexpected<std::string> signature_failure(std::string_view reason) {
  return fail(fmt::format("подпись обновления: {}", reason));
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("ключ подписи обновлений: ожидались строка комментария и строка ключа");
  auto bytes = base64_decode(lines[0]);
  // 42 bytes are 2 for the algorithm, 8 for the id and 32 for the key, so the copies below stay
  // within the decoded text.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0)
    return fail("ключ подписи обновлений: это не открытый ключ minisign");
  MinisignKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

Result<MinisignKey> decode_minisign_key_setting(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return fail("ключ подписи обновлений: не Base64");
  return parse_minisign_key(*text);
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_text) {
  if (!ensure_sodium()) return signature_failure("libsodium не запустилась");
  auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return signature_failure("файл подписи повреждён");
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 + 8 + 64, the last part being the signature. These size checks keep the raw
  // reads below in bounds.
  if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return signature_failure("файл подписи повреждён");
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return signature_failure("неизвестный алгоритм подписи");
  // The id only picks out the wrong key early, with a clearer message; the proof is the signature
  // check.
  if (std::memcmp(signature->data() + 2, key.id.data(), key.id.size()) != 0)
    return signature_failure("подписано другим ключом");

  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature->data() + 10);
  std::string_view signed_data = data;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  if (algorithm == "ED") {
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    // For "ED" the signature covers the 64-byte hash, not the data, so the view is switched to it.
    // hash must live until the check below.
    signed_data = std::string_view(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(signed_data.data()),
                                  signed_data.size(), key.key.data()) != 0)
    return signature_failure("подпись не совпадает с файлом");

  std::string trusted(lines[2].substr(kTrustedPrefix.size()));
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. A comment taken from another signature therefore fails, even under the same key.
  std::string bound(reinterpret_cast<const char*>(signature_bytes), crypto_sign_BYTES);
  bound += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(bound.data()), bound.size(),
                                  key.key.data()) != 0)
    return signature_failure("доверенный комментарий подделан");
  return trusted;
}

}  // namespace velmo::platform
