// The WebFetch tool: one public web page over http or https as readable text. Every address a
// host resolves to is checked before a connection is made, the connection is pinned to the
// address that passed, and redirects are followed here with the same checks.
#pragma once

#include "agent/tools/address_policy.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace velmo::tools {

struct ToolOutput;

struct WebFetchOptions {
  std::shared_ptr<const AddressPolicy> addresses = system_address_policy();
  // Certificate authorities to trust in place of the system's (a PEM file).
  std::optional<std::filesystem::path> ca_file = std::nullopt;
};

// One WebFetch call; blocks on the calling thread, the name lookups on the pool. A stop ends it
// at its next wait with an error result; every failure is an error result.
ToolOutput web_fetch_call(const nlohmann::json& input, std::stop_token stop, const WebFetchOptions& options = {});

}  // namespace velmo::tools
