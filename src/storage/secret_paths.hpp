// Which paths hold secrets (keys, tokens, passwords, shell histories), by their names alone: the
// one table that the command guard and the readers of a project's linked files both ask.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace velmo {

namespace secret_names {

using namespace std::string_view_literals;

// clang-format off
// Folders whose whole content is secret, wherever they lie.
inline constexpr std::array kFolders = {".ssh"sv, ".aws"sv, ".gnupg"sv, ".kube"sv, ".azure"sv, ".docker"sv,
                                        ".password-store"sv, "Keychains"sv};
// Folders of ".config" that hold a tool's login.
inline constexpr std::array kConfigFolders = {"gh"sv, "op"sv, "hub"sv, "doctl"sv, "gcloud"sv};
// A name with one of these endings is an example of a secret, not one.
inline constexpr std::array kHarmlessEndings = {".example"sv, ".sample"sv, ".template"sv, ".dist"sv, ".tmpl"sv};
// File names (lower case) that are secret wherever they lie: logins, keys, and the histories of
// shells and interactive programs, which keep the passwords and tokens typed at them.
inline constexpr std::array kFileNames = {
    ".netrc"sv, ".npmrc"sv, ".pypirc"sv, ".git-credentials"sv, ".pgpass"sv, ".my.cnf"sv,
    "credentials"sv, "credentials.json"sv, ".credentials.json"sv,
    "id_rsa"sv, "id_ed25519"sv, "id_ecdsa"sv, "id_dsa"sv,
    "auth.json"sv, ".claude.json"sv, "service-account.json"sv, ".token"sv, "token"sv,
    ".bash_history"sv, ".zsh_history"sv, "fish_history"sv, ".python_history"sv, ".node_repl_history"sv,
    ".psql_history"sv, ".mysql_history"sv, ".sqlite_history"sv, ".lesshst"sv};
// Extensions of key stores.
inline constexpr std::array kKeyExtensions = {"pem"sv, "key"sv, "p12"sv, "pfx"sv, "jks"sv, "keystore"sv, "ppk"sv,
                                              "kdbx"sv};
// Extensions of text files whose name alone may say they hold a secret.
inline constexpr std::array kTextExtensions = {""sv, "json"sv, "yaml"sv, "yml"sv, "toml"sv, "ini"sv,
                                               "txt"sv, "conf"sv, "cfg"sv, "properties"sv, "xml"sv, "plist"sv};
// Words in a text file's name that say it holds a secret, and endings of its stem that do.
inline constexpr std::array kSecretWords = {"secret"sv, "passw"sv, "access_token"sv, "api_token"sv, "auth_token"sv,
                                            "refresh_token"sv, "api-token"sv, "apitoken"sv, "apikey"sv, "api_key"sv,
                                            "api-key"sv};
inline constexpr std::array kSecretStemEndings = {"-pass"sv, "_pass"sv, ".pass"sv, "_token"sv, "-token"sv};
// clang-format on

}  // namespace secret_names

// Whether a file name, already in lower case, says the file holds a secret.
bool is_secret_file_name(std::string_view lower_name);

// Whether the path lies in a secret folder or names a secret file. Only the path as written is
// judged: nothing is resolved or read.
bool is_secret_path(const std::filesystem::path& path);

}  // namespace velmo
