// A model provider the user added: its record as the store keeps it and the interface sees it,
// its wire format, and the small text rules that the provider code shares.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmo {

// One model of a provider.
struct ProviderModel {
  std::string id;
  std::optional<std::string> name;  // display name, when it differs from the id
  bool vision = false;              // accepts images
  bool reasoning = false;           // supports reasoning (thinking)

  bool operator==(const ProviderModel&) const = default;
};

// One user provider. The API key is never part of it: it lives in the credentials record under
// the provider's id.
struct Provider {
  std::string id;
  std::optional<std::string> template_id;  // "template": the interface's preset, never interpreted
  std::string name;
  std::string format;    // "openai" or "anthropic" once saved
  std::string base_url;  // "baseUrl"
  bool enabled = true;
  std::vector<ProviderModel> models;
  std::optional<std::string> key_url;  // "keyUrl": where the user gets a key, never interpreted

  bool operator==(const Provider&) const = default;
};

// A provider as the interface receives it: whether a key is stored, and its last characters.
struct ProviderInfo {
  Provider provider;
  bool has_key = false;
  std::optional<std::string> key_hint;
};

enum class ProviderFormat {
  openai,     // OpenAI-compatible chat completions
  anthropic,  // Anthropic Messages
};

// Reads a provider object: `name`, `format` and `baseUrl` are required, the rest take their
// defaults when missing (null counts as missing for the optional texts); unknown members are
// ignored. Fails with the reason when a member is missing or of the wrong JSON type.
[[nodiscard]] Result<Provider> read_record(const nlohmann::json& value, std::type_identity<Provider>);
[[nodiscard]] Result<ProviderModel> read_record(const nlohmann::json& value, std::type_identity<ProviderModel>);

// The members in the order of the store's file: id, template, name, format, baseUrl, enabled,
// models, keyUrl (absent texts as null); a model as id, name, vision, reasoning. The interface's
// form adds hasKey and keyHint.
void to_json(nlohmann::ordered_json& out, const ProviderModel& model);
void to_json(nlohmann::ordered_json& out, const Provider& provider);
void to_json(nlohmann::ordered_json& out, const ProviderInfo& info);
void to_json(nlohmann::json& out, const ProviderModel& model);
void to_json(nlohmann::json& out, const ProviderInfo& info);

// The format of a name, trimmed and with ASCII letters in any case; fails with
// "формат API — openai или anthropic".
[[nodiscard]] Result<ProviderFormat> provider_format(std::string_view text);

// "openai" or "anthropic".
std::string_view provider_format_name(ProviderFormat format);

// The provider with hasKey and keyHint from the key map: "…" and the key's last 4 characters
// for a key of more than 7, "…" alone for a shorter one; an empty key counts as none.
ProviderInfo provider_key_hint(const Provider& provider, const std::map<std::string, std::string>& keys);

// The text trimmed and cut to its first `n` characters; none for none or an empty result.
std::optional<std::string> trimmed_prefix(const std::optional<std::string>& text, std::size_t n);

// The text trimmed; none for none or an empty result.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

}  // namespace velmo
