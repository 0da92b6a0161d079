// Trust lists: small JSON files of the data directory that map a project folder to the
// fingerprint of the files the user trusted there ("trusted-mcp.json", "trusted-hooks.json").
// A project's files count only while their fingerprint is the one stored.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmo {

inline constexpr std::string_view kTrustedMcpFile = "trusted-mcp.json";
inline constexpr std::string_view kTrustedHooksFile = "trusted-hooks.json";

// The file's top-level object; an empty object when the file is missing or unreadable, is not
// JSON or holds something else.
nlohmann::json read_json_object_file(const std::filesystem::path& path);

// Sets the folder's fingerprint, or removes the folder without one (no error when it is not
// listed). The key is the folder as given (shown as UTF-8, nothing resolved: "/p" and "/p/" are
// two keys). The whole list is written again through the atomic writer: sorted keys, two-space
// indentation, no final line feed. A list that exists but is not a JSON object is set aside as
// "<name>.broken-<seconds>" first, and the new list holds only this change. Changes from several
// threads or processes are made one after another. Fails with the system's text of the write.
[[nodiscard]] Status trust_list_set(const std::filesystem::path& list, const std::filesystem::path& folder,
                                    std::optional<std::string_view> fingerprint);

// Whether the list has the folder, whatever its value.
bool trust_list_contains(const std::filesystem::path& list, const std::filesystem::path& folder);

// Whether the list holds exactly this fingerprint (a JSON string) for the folder. An empty
// fingerprint never matches.
bool trust_list_matches(const std::filesystem::path& list, const std::filesystem::path& folder,
                        std::string_view fingerprint);

}  // namespace velmo
