// Provider records and the shared text rules.
#include "providers/provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo {
namespace {

using nlohmann::json;

// Covers how a provider record is read from JSON and the text helpers used around it. read_record
// gives either a filled Provider or a message naming the member that is missing or has the wrong
// type, and the first test checks both outcomes. The second test covers format names, the hint
// shown for a stored key, and trimming and cutting by characters.
TEST(ProviderRecord, ReadsDefaultsAndRefusesMissingOrMistypedMembers) {
  auto read = read_record(json{{"name", "N"},
                               {"format", "openai"},
                               {"baseUrl", "https://h"},
                               {"template", nullptr},
                               {"models", {{{"id", "m"}, {"name", nullptr}}}},
                               {"later", 1}},
                          std::type_identity<Provider>{});
  ASSERT_TRUE(read) << read.error();
  // An absent id reads as empty, `enabled` as true and the model flags as false. Null stands for
  // no value in the template and in a model's name, and the unknown member `later` is ignored.
  EXPECT_EQ(*read,
            (Provider{.id = "",
                      .template_id = std::nullopt,
                      .name = "N",
                      .format = "openai",
                      .base_url = "https://h",
                      .enabled = true,
                      .models = {ProviderModel{.id = "m", .name = std::nullopt, .vision = false, .reasoning = false}},
                      .key_url = std::nullopt}));

  struct Case {
    json value;
    std::string error;
  };
  const json base{{"name", "N"}, {"format", "openai"}, {"baseUrl", "https://h"}};
  // Copies the good record and sets one member, so each case built with it has a single fault.
  auto with = [&](const char* key, json value) {
    json out = base;
    out[key] = std::move(value);
    return out;
  };
  // A missing id is accepted, as shown above, but an id of null is not. Inside a model the id is
  // required, and the message gives just the member's name without its place in the list.
  for (const Case& c : std::initializer_list<Case>{
           {json{{"format", "openai"}, {"baseUrl", "https://h"}}, "missing field `name`"},
           {with("id", nullptr), "invalid type for `id`: null, expected a string"},
           {with("enabled", "yes"), "invalid type for `enabled`: a string, expected a boolean"},
           {with("keyUrl", 5), "invalid type for `keyUrl`: a number, expected a string"},
           {with("models", {{{"name", "no id"}}}), "missing field `id`"},
           {with("models", {"m"}), "invalid type: a string, expected a model object"},
           {json::array(), "invalid type: a list, expected a provider object"},
       }) {
    auto refused = read_record(c.value, std::type_identity<Provider>{});
    ASSERT_FALSE(refused) << c.value;
    EXPECT_EQ(refused.error(), c.error) << c.value;
  }
}

TEST(ProviderText, FormatsHintsAndCuts) {
  EXPECT_EQ(provider_format(" OpenAI "), ProviderFormat::openai);
  EXPECT_EQ(provider_format("\u00A0ANTHROPIC\n"), ProviderFormat::anthropic);
  // Case and outer blanks are forgiven, a space inside the name is not.
  EXPECT_EQ(provider_format("open ai"), fail("формат API — openai или anthropic"));

  Provider p;
  p.id = "p";
  struct Case {
    std::map<std::string, std::string> keys;
    bool has_key;
    std::optional<std::string> hint;
  };
  // The last four characters show only when the key has at least eight: 12345678 gives …5678,
  // 1234567 just the ellipsis. They are counted as characters, not bytes, as the Cyrillic key
  // shows. An empty stored key counts as none.
  for (const Case& c : std::initializer_list<Case>{
           {{}, false, std::nullopt},
           {{{"p", ""}}, false, std::nullopt},
           {{{"q", "other-key"}}, false, std::nullopt},
           {{{"p", "k"}}, true, "…"},
           {{{"p", "1234567"}}, true, "…"},
           {{{"p", "12345678"}}, true, "…5678"},
           {{{"p", "ключ-ключ"}}, true, "…ключ"},
       }) {
    ProviderInfo info = provider_key_hint(p, c.keys);
    EXPECT_EQ(info.has_key, c.has_key);
    EXPECT_EQ(info.key_hint, c.hint);
  }

  // Trimming comes before the cut, and the limit of 2 means characters: the two letters kept take
  // four bytes in UTF-8.
  EXPECT_EQ(trimmed_prefix(" абв ", 2), "аб");
  EXPECT_EQ(trimmed_prefix("  ", 2), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string("\t")), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string(" x ")), "x");
}

}  // namespace
}  // namespace velmo
