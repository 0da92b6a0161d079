// Drives the credentials record through the real Secret Service for the keyring test: one
// command per run, one line of output.
#include "credentials/credentials.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

// The exit code follows the result, 0 or 1, and the line printed is "ok" or the reason, which the
// keyring test compares.
int report(const velmo::Status& done) {
  std::puts(done ? "ok" : done.error().c_str());
  return done ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: credentials_keyring_probe set-login|set-token|save|keys|corrupt DATA_DIR\n", stderr);
    // 2 sets a wrong call apart from 1, a failed operation.
    return 2;
  }
  const std::string command = argv[1];
  auto credentials = velmo::Credentials::create(argv[2]);
  if (command == "set-login") {
    velmo::VelmoLogin login{"tok-1", nlohmann::json{{"name", "Аня"}, {"id", 7}}};
    if (auto done = velmo::credentials_set_login(*credentials, login); !done) return report(done);
    if (auto done = velmo::credentials_set_telegram_token(*credentials, "bot:1"); !done) return report(done);
    // Repeats the first login, so nothing changes; only this last result is printed, which keeps
    // the output to one line.
    return report(velmo::credentials_set_login(*credentials, login));
  }
  if (command == "set-token") return report(velmo::credentials_set_telegram_token(*credentials, "bot:2"));
  if (command == "keys") {
    auto keys = velmo::credentials_provider_keys(*credentials);
    std::puts(keys ? nlohmann::json(*keys).dump().c_str() : keys.error().c_str());
    return keys ? 0 : 1;
  }
  if (command == "save") {
    // save_credentials is called directly here, under the record's mutex, and skips the read that
    // set-token starts with.
    std::lock_guard lock(credentials->mutex());
    return report(velmo::save_credentials(*credentials, velmo::Secrets{std::nullopt, {}, "bot:3"}));
  }
  // Goes past the record to the store, leaving text that does not parse.
  if (command == "corrupt") return report(credentials->store().write("garbage{"));
  std::fputs("unknown command\n", stderr);
  return 2;
}
