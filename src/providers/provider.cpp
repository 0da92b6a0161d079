// Reading and writing provider records, and the text rules of the provider code.
#include "providers/provider.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo {

namespace {

using json = nlohmann::json;

// Converts provider and model records from and to JSON, and holds text rules that the provider
// store relies on. Reading runs through the read_record overloads: a helper per kind of member
// decides what missing, null or mistyped means, and TRY passes the first failure up. Writing runs
// through templates over the JSON type, so the ordered and the plain form share one member list.
// provider_key_hint joins a provider with a key map held apart from it. No function here keeps
// state or touches a file.
std::string_view json_type_word(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::discarded: return "nothing";
    // Signed, unsigned and floating values all end here, so a message does not tell them apart.
    default: return "a number";
  }
}

std::string wrong_type(std::string_view key, const json& value, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, json_type_word(value), expected);
}

// The member, or null when the object lacks it.
const json* member(const json& object, std::string_view key) {
  auto found = object.find(key);
  // Points into `object`, so it holds only while that object lives unchanged; the readers below
  // copy the value out before they return.
  return found == object.end() ? nullptr : &*found;
}

// A null is present but not a string, so it fails as a wrong type ("invalid type for `name`: null,
// expected a string") and not as a missing field.
Result<std::string> required_text(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return fail(fmt::format("missing field `{}`", key));
  if (!value->is_string()) return fail(wrong_type(key, *value, "a string"));
  return value->get<std::string>();
}

// Only a missing member becomes empty; null still fails.
Result<std::string> text_or_empty(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return std::string();
  if (!value->is_string()) return fail(wrong_type(key, *value, "a string"));
  return value->get<std::string>();
}

// Null must read as none, because optional_json writes an absent text as null and the store has to
// read back its own file.
Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(wrong_type(key, *value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// `missing` stands in for an absent member only; an explicit null is an error.
Result<bool> flag(const json& object, std::string_view key, bool missing) {
  const json* value = member(object, key);
  if (!value) return missing;
  if (!value->is_boolean()) return fail(wrong_type(key, *value, "a boolean"));
  return value->get<bool>();
}

// One bad entry fails the whole list, and with it the provider that holds it.
Result<std::vector<ProviderModel>> models_of(const json& object) {
  const json* value = member(object, "models");
  if (!value) return std::vector<ProviderModel>();
  if (!value->is_array()) return fail(wrong_type("models", *value, "a list"));
  std::vector<ProviderModel> models;
  models.reserve(value->size());
  for (const json& entry : *value) models.push_back(TRY(read_record(entry, std::type_identity<ProviderModel>{})));
  return models;
}

template <class J>
J optional_json(const std::optional<std::string>& text) {
  // Both branches are spelled as J because the conditional operator needs one common type for a
  // string and a null.
  return text ? J(*text) : J(nullptr);
}

template <class J>
J model_json(const ProviderModel& model) {
  J out = J::object();
  out["id"] = model.id;
  out["name"] = optional_json<J>(model.name);
  out["vision"] = model.vision;
  out["reasoning"] = model.reasoning;
  return out;
}

// The order of these assignments is the member order in ordered_json, which keeps insertion order.
// Plain json sorts by name, so there "baseUrl" comes first whatever the order here.
template <class J>
J provider_json(const Provider& provider) {
  J out = J::object();
  out["id"] = provider.id;
  out["template"] = optional_json<J>(provider.template_id);
  out["name"] = provider.name;
  out["format"] = provider.format;
  out["baseUrl"] = provider.base_url;
  out["enabled"] = provider.enabled;
  J models = J::array();
  for (const ProviderModel& model : provider.models) models.push_back(model_json<J>(model));
  out["models"] = std::move(models);
  out["keyUrl"] = optional_json<J>(provider.key_url);
  return out;
}

template <class J>
J info_json(const ProviderInfo& info) {
  J out = provider_json<J>(info.provider);
  out["hasKey"] = info.has_key;
  out["keyHint"] = optional_json<J>(info.key_hint);
  return out;
}

}  // namespace

// The type_identity parameter carries no data: it selects the overload, since functions cannot be
// overloaded on their return type alone.
Result<ProviderModel> read_record(const json& value, std::type_identity<ProviderModel>) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected a model object", json_type_word(value)));
  ProviderModel model;
  model.id = TRY(required_text(value, "id"));
  model.name = TRY(optional_text(value, "name"));
  model.vision = TRY(flag(value, "vision", false));
  model.reasoning = TRY(flag(value, "reasoning", false));
  return model;
}

Result<Provider> read_record(const json& value, std::type_identity<Provider>) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected a provider object", json_type_word(value)));
  Provider provider;
  // The id may be missing because a new provider has none yet; checked_provider makes one for an
  // empty id.
  provider.id = TRY(text_or_empty(value, "id"));
  provider.template_id = TRY(optional_text(value, "template"));
  provider.name = TRY(required_text(value, "name"));
  provider.format = TRY(required_text(value, "format"));
  provider.base_url = TRY(required_text(value, "baseUrl"));
  provider.enabled = TRY(flag(value, "enabled", true));
  provider.models = TRY(models_of(value));
  provider.key_url = TRY(optional_text(value, "keyUrl"));
  return provider;
}

void to_json(nlohmann::ordered_json& out, const ProviderModel& model) {
  out = model_json<nlohmann::ordered_json>(model);
}
void to_json(nlohmann::ordered_json& out, const Provider& provider) {
  out = provider_json<nlohmann::ordered_json>(provider);
}
void to_json(nlohmann::ordered_json& out, const ProviderInfo& info) { out = info_json<nlohmann::ordered_json>(info); }
void to_json(json& out, const ProviderModel& model) { out = model_json<json>(model); }
void to_json(json& out, const ProviderInfo& info) { out = info_json<json>(info); }

Result<ProviderFormat> provider_format(std::string_view text) {
  // A copy, because the letters are lowered in place. Bytes outside A-Z stay as they are, so "
  // OpenAI " becomes "openai" and matches.
  std::string word(trim_unicode(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "openai") return ProviderFormat::openai;
  if (word == "anthropic") return ProviderFormat::anthropic;
  return fail("формат API — openai или anthropic");
}

std::string_view provider_format_name(ProviderFormat format) {
  return format == ProviderFormat::anthropic ? "anthropic" : "openai";
}

ProviderInfo provider_key_hint(const Provider& provider, const std::map<std::string, std::string>& keys) {
  ProviderInfo info{.provider = provider, .has_key = false, .key_hint = std::nullopt};
  auto found = keys.find(provider.id);
  if (found == keys.end() || found->second.empty()) return info;
  const std::string& key = found->second;
  info.has_key = true;
  const std::size_t chars = utf8_char_count(key);
  // With 8 characters the four shown are half of the key; with 7 or fewer they would be more than
  // half, so the hint shows none. The bound also keeps `chars - 4` below from wrapping around.
  if (chars <= 7) {
    info.key_hint = "…";
    return info;
  }
  // The last four characters: skip all but them from the front.
  std::string_view rest = key;
  // Counts in characters but removes bytes, so the cut cannot split a UTF-8 sequence. For
  // "sk-abcdef", 9 characters, the first 5 ("sk-ab") go and "cdef" is left.
  rest.remove_prefix(utf8_first_chars(rest, chars - 4).size());
  info.key_hint = "…" + std::string(rest);
  return info;
}

std::optional<std::string> trimmed_prefix(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  // Trimming comes first so that leading blanks do not use up the limit. The cut is not trimmed
  // again: "ab cd" with n = 3 gives "ab " with its blank.
  std::string_view cut = utf8_first_chars(trim_unicode(*text), n);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace velmo
