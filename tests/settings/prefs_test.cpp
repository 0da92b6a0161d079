// The preferences record: defaults, the member rules with their refusals, reading a stored
// object and the JSON form.
#include "settings/prefs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace velmo {
namespace {

using nlohmann::json;

// Applies `value` (JSON text) to a default record under `key`.
Result<Prefs> applied(std::string_view key, std::string_view value_text, Prefs prefs = default_prefs()) {
  // A refusal is returned in place of the record. prefs is a copy, so a caller's record stays as
  // it was, and passing one in lets a test build on an earlier change.
  TRY(apply_pref(prefs, key, json::parse(value_text)));
  return prefs;
}

// The count is in units, not bytes: "я" repeated 300 times is 300 characters but 600 bytes of
// UTF-8.
std::string repeat(std::string_view unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(Prefs, DefaultsSerialiseToThe26Defaults) {
  // The order of members in this text does not matter, because JSON objects compare by key.
  json expected = json::parse(R"({
    "shortcut": true, "trayHintShown": false, "theme": "system", "model": "",
    "toggles": {"webSearch": false, "thinking": true, "mode": "default"},
    "sidebar": true, "sidebarView": "projects", "memory": true, "favorites": [],
    "showReasoning": true, "groupExplore": true, "groupCommands": true, "notifications": true,
    "interaction": "queue", "zoom": 1.0, "codeFontSize": 13, "codeWrap": false,
    "codeLineNumbers": true, "keybindings": {}, "groups": [], "keepAwake": false,
    "notificationSound": true, "autoArchiveDays": 0, "computerUse": false, "subagentModel": "", "lastChat": ""})");
  json actual = serialize_prefs(default_prefs());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.size(), 26u);
  // The comparison above treats 1 and 1.0 as equal, so the number types are checked separately:
  // zoom must stay a float and the font size an integer.
  EXPECT_EQ(actual["zoom"].dump(), "1.0");
  EXPECT_TRUE(actual["codeFontSize"].is_number_integer());
}

// The value is JSON text, and expected is a double for the integer members too, so one table
// serves the three settings.
struct NumberCase {
  const char* key;
  const char* value;
  double expected;
};

class PrefsNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(PrefsNumbers, AreClampedAndRounded) {
  const auto& c = GetParam();
  auto prefs = applied(c.key, c.value);
  ASSERT_TRUE(prefs) << prefs.error();
  // A key other than the first two falls through to autoArchiveDays, so a row for a new setting
  // needs its own branch here.
  double stored = std::string_view(c.key) == "zoom"           ? prefs->zoom
                  : std::string_view(c.key) == "codeFontSize" ? prefs->codeFontSize
                                                              : prefs->autoArchiveDays;
  EXPECT_EQ(stored, c.expected) << c.key << " " << c.value;
}

// Out-of-range numbers are pulled to the nearest bound: zoom 2 becomes 1.6 and 0.5 becomes 0.7,
// font size 10 becomes 11 and 25 becomes 20. Zoom keeps two decimals, and the font size rounds
// 12.5 up to 13. The 1.005 row gives 1.0, not 1.01, because the nearest double lies slightly below
// 1.005. A null brings back the default.
INSTANTIATE_TEST_SUITE_P(Cases, PrefsNumbers,
                         ::testing::Values(NumberCase{"zoom", "2", 1.6}, NumberCase{"zoom", "0.5", 0.7},
                                           NumberCase{"zoom", "1.234", 1.23}, NumberCase{"zoom", "1.235", 1.24},
                                           NumberCase{"zoom", "1.005", 1.0}, NumberCase{"zoom", "null", 1.0},
                                           NumberCase{"codeFontSize", "12.5", 13}, NumberCase{"codeFontSize", "10", 11},
                                           NumberCase{"codeFontSize", "25", 20}, NumberCase{"codeFontSize", "-5", 11},
                                           NumberCase{"autoArchiveDays", "7", 7},
                                           NumberCase{"autoArchiveDays", "30", 30},
                                           NumberCase{"autoArchiveDays", "null", 0}));

// The value is an owned string because some rows build their JSON at run time with repeat().
struct RefusalCase {
  const char* key;
  std::string value;
  std::string message;
};

class PrefsRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal leaves a plain member as it was.
TEST_P(PrefsRefusals, NameTheRule) {
  const auto& c = GetParam();
  Prefs prefs = default_prefs();
  auto status = apply_pref(prefs, c.key, json::parse(c.value));
  ASSERT_FALSE(status) << c.key << " " << c.value;
  EXPECT_EQ(status.error(), c.message);
  // Holds for toggles and keybindings because those rows carry a single entry. With several, the
  // entries applied before the refused one would stay written.
  EXPECT_EQ(prefs, default_prefs());
}

// Several rows sit just past a limit: 301 characters of text, 41 for a shortcut or a group id, 61
// for a group name. The 301 spaces for subagentModel show that length is checked before trimming,
// which would leave nothing. 7.0 is refused although it equals 7, so the archive days must be
// written as an integer. Names and colours match by exact case, as "Zoom", "Dark" and "Red" show.
// A group name of blanks, including the wide space U+3000, counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefsRefusals,
    ::testing::Values(
        RefusalCase{"Zoom", "1", "неизвестная настройка «Zoom»"},
        RefusalCase{"shortcut", "1", "настройка «shortcut»: ожидалось true или false"},
        RefusalCase{"computerUse", R"("true")", "настройка «computerUse»: ожидалось true или false"},
        RefusalCase{"zoom", R"("1.2")", "настройка «zoom»: ожидалось число"},
        RefusalCase{"codeFontSize", "true", "настройка «codeFontSize»: ожидалось число"},
        RefusalCase{"autoArchiveDays", "5", "настройка «autoArchiveDays»: 0, 3, 7, 14 или 30"},
        RefusalCase{"autoArchiveDays", "7.0", "настройка «autoArchiveDays»: 0, 3, 7, 14 или 30"},
        RefusalCase{"autoArchiveDays", "-3", "настройка «autoArchiveDays»: 0, 3, 7, 14 или 30"},
        RefusalCase{"autoArchiveDays", R"("7")", "настройка «autoArchiveDays»: 0, 3, 7, 14 или 30"},
        RefusalCase{"theme", R"("Dark")", "настройка «theme»: system, light или dark"},
        RefusalCase{"theme", "1", "настройка «theme»: system, light или dark"},
        RefusalCase{"model", "[]", "настройка «model»: ожидалась строка"},
        RefusalCase{"model", "\"" + repeat("я", 301) + "\"", "настройка «model»: слишком длинная строка"},
        RefusalCase{"subagentModel", "\"" + repeat(" ", 301) + "\"",
                    "настройка «subagentModel»: слишком длинная строка"},
        RefusalCase{"lastChat", "5", "настройка «lastChat»: ожидалась строка"},
        RefusalCase{"lastChat", R"("../chat")", "настройка «lastChat»: ожидался id чата"},
        RefusalCase{"sidebarView", R"("tree")", "настройка «sidebarView»: ожидалось projects, time или groups"},
        RefusalCase{"interaction", R"("Queue")", "настройка «interaction»: ожидалось queue или steer"},
        RefusalCase{"toggles", "[]", "настройка «toggles»: ожидался объект {webSearch, thinking, mode}"},
        RefusalCase{"toggles", R"({"mode": "auto"})",
                    "переключатель «mode»: ожидалось default, acceptEdits, guarded, bypass или plan"},
        RefusalCase{"toggles", R"({"thinking": 1})", "переключатель «thinking»: ожидалось true или false"},
        RefusalCase{"toggles", R"({"voice": true})", "неизвестный переключатель «voice»"},
        RefusalCase{"keybindings", "[]", "настройка «keybindings»: ожидался объект {команда: клавиши}"},
        RefusalCase{"keybindings", R"({"quit": "CmdOrCtrl+Q"})", "неизвестная команда «quit»"},
        RefusalCase{"keybindings", "{\"find\": \"" + repeat("ж", 41) + "\"}",
                    "клавиши «find»: ожидалась строка вида CmdOrCtrl+Shift+K"},
        RefusalCase{"keybindings", R"({"find": 1})", "клавиши «find»: ожидалась строка вида CmdOrCtrl+Shift+K"},
        RefusalCase{"favorites", R"({"a": 1})", "настройка «favorites»: ожидался список строк"},
        RefusalCase{"favorites", R"(["a", 1])", "настройка «favorites»: ожидался список строк"},
        RefusalCase{"favorites", "[\"" + repeat("a", 301) + "\"]", "настройка «favorites»: слишком длинная строка"},
        RefusalCase{"groups", R"({"id": "a"})", "настройка «groups»: ожидался список {id, name, color}"},
        RefusalCase{"groups", R"([{"id": "a", "name": "A"}])", "настройка «groups»: ожидался список {id, name, color}"},
        RefusalCase{"groups", R"([["a", "A"]])", "настройка «groups»: ожидался список {id, name, color}"},
        RefusalCase{"groups", R"([{"id": "a_b", "name": "A", "color": "red"}])", "группа: неверный id"},
        RefusalCase{"groups", R"([{"id": "", "name": "A", "color": "red"}])", "группа: неверный id"},
        RefusalCase{"groups", "[{\"id\": \"" + repeat("a", 41) + "\", \"name\": \"A\", \"color\": \"red\"}]",
                    "группа: неверный id"},
        RefusalCase{"groups", R"([{"id": "a", "name": " \u3000 ", "color": "red"}])",
                    "группа: название от 1 до 60 символов"},
        RefusalCase{"groups", "[{\"id\": \"a\", \"name\": \"" + repeat("ы", 61) + "\", \"color\": \"red\"}]",
                    "группа: название от 1 до 60 символов"},
        RefusalCase{"groups", R"([{"id": "a", "name": "A", "color": "Red"}])",
                    "группа: цвет — gray, red, orange, yellow, green, blue или purple"}));

TEST(Prefs, TextMembersCountCharactersAndTrimOnlyTheSubagentModel) {
  std::string cyrillic = repeat("я", 300);  // 600 bytes
  // Exactly at the limit of 300 characters. A limit counted in bytes would refuse it.
  auto model = applied("model", "\"" + cyrillic + "\"");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model, cyrillic);

  auto blanks = applied("model", R"(" gpt ")");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->model, " gpt ");
  // The raw string leaves the escapes to the JSON parser, so the value really holds a no-break
  // space, a tab and an em space. Trimming therefore has to know Unicode blanks, not just ASCII
  // ones.
  auto trimmed = applied("subagentModel", R"("\u00a0 gpt\t\u2003")");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->subagentModel, "gpt");

  auto chat = applied("lastChat", R"("7Fq-x_2")");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->lastChat, "7Fq-x_2");
  // Starts from the record that already has a chat, since clearing an empty default would prove
  // nothing. An empty string and null both clear it.
  EXPECT_EQ(applied("lastChat", R"("")", *chat)->lastChat, "");
  EXPECT_EQ(applied("lastChat", "null", *chat)->lastChat, "");

  // Null returns the theme to system from dark, so it resets the setting instead of leaving it
  // alone.
  auto theme = applied("theme", "null", *applied("theme", R"("dark")"));
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->theme, Theme::system);
}

TEST(Prefs, TogglesApplyMemberByMemberInKeyOrder) {
  auto plan = applied("toggles", R"({"mode": "plan"})");
  ASSERT_TRUE(plan);
  // Members absent from the object keep their values: webSearch stays false and thinking stays
  // true.
  EXPECT_EQ(plan->toggles, (Toggles{false, true, "plan"}));

  // "mode" passes, then "thinking" is refused: the mode stays written, webSearch is not reached.
  Prefs prefs = default_prefs();
  // The JSON library sorts object keys, so the members are visited as mode, thinking, webSearch,
  // whatever their order in this text. That is why webSearch stays false although it is written
  // first.
  auto status = apply_pref(prefs, "toggles", json::parse(R"({"webSearch": true, "thinking": "x", "mode": "plan"})"));
  ASSERT_FALSE(status);
  EXPECT_EQ(prefs.toggles, (Toggles{false, true, "plan"}));

  // Null resets one toggle at a time: mode goes from bypass back to default, and thinking from
  // false back to true.
  auto reset = applied("toggles", R"({"mode": null, "thinking": null})",
                       *applied("toggles", R"({"mode": "bypass", "thinking": false})"));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->toggles, Toggles{});
}

TEST(Prefs, KeybindingsMergeEntryByEntry) {
  // An empty string is stored as a binding of its own and does not remove the entry.
  auto stored = applied("keybindings", R"({"find": "", "search": "Alt+K"})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->keybindings, (std::map<std::string, std::string>{{"find", ""}, {"search", "Alt+K"}}));

  // Null removes the stored "find", "back" is added, and "search" is kept because the object does
  // not mention it.
  auto merged = applied("keybindings", R"({"find": null, "back": "CmdOrCtrl+Left"})", *stored);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->keybindings, (std::map<std::string, std::string>{{"back", "CmdOrCtrl+Left"}, {"search", "Alt+K"}}));

  auto unchanged = applied("keybindings", "{}", *merged);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->keybindings, merged->keybindings);
  // Null for the whole setting clears the map, whereas the empty object above changes nothing.
  auto emptied = applied("keybindings", "null", *merged);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->keybindings.empty());

  // "attach" is applied before the refused "bad"; "find" after it is not reached.
  Prefs prefs = default_prefs();
  ASSERT_FALSE(apply_pref(prefs, "keybindings", json::parse(R"({"find": "F3", "bad": "X", "attach": "Alt+O"})")));
  EXPECT_EQ(prefs.keybindings, (std::map<std::string, std::string>{{"attach", "Alt+O"}}));
  // 40 characters, 80 bytes, is the longest accepted shortcut. The refusal table has the same text
  // with 41.
  EXPECT_TRUE(applied("keybindings", "{\"find\": \"" + repeat("ж", 40) + "\"}"));
}

TEST(Prefs, ListsAreReplacedWholeOrNotAtAll) {
  // A repeated entry is dropped and the first occurrence keeps its place.
  auto favorites = applied("favorites", R"(["a", "a", "b"])");
  ASSERT_TRUE(favorites);
  EXPECT_EQ(favorites->favorites, (std::vector<std::string>{"a", "b"}));

  // 201 copies of one name would shrink to a single entry, so the refusal shows that the limit
  // applies to the incoming list before duplicates are dropped.
  json too_many = json::array();
  for (int i = 0; i < 201; ++i) too_many.push_back("same");
  Prefs prefs = *favorites;
  EXPECT_EQ(apply_pref(prefs, "favorites", too_many).error(), "настройка «favorites»: слишком много моделей");
  EXPECT_EQ(prefs.favorites, favorites->favorites);

  // A group may be an object or an array of id, name and colour. The name is trimmed, the extra
  // member is ignored, and the third entry is dropped because its id repeats "work": the first one
  // wins.
  auto groups = applied("groups", R"([{"id": "work", "name": "  Работа ", "color": "blue", "extra": 1},
                                      ["home-1", "Дом", "green"],
                                      {"id": "work", "name": "Other", "color": "red"}])");
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(groups->groups, (std::vector<ChatGroup>{{"work", "Работа", "blue"}, {"home-1", "Дом", "green"}}));
  EXPECT_EQ(serialize_prefs(*groups)["groups"][0], json::parse(R"({"id": "work", "name": "Работа", "color": "blue"})"));

  prefs = *groups;
  // The first two groups are valid and just the third has an unknown colour, yet nothing is taken
  // over. Unlike toggles and keybindings, a list is never applied in part.
  auto bad_third = json::parse(R"([["a", "A", "red"], ["b", "B", "red"], ["c", "C", "pink"]])");
  EXPECT_FALSE(apply_pref(prefs, "groups", bad_third));
  EXPECT_EQ(prefs.groups, groups->groups);

  json hundred_and_one = json::array();
  // The braces build an array of three strings. The ids differ, so the refusal comes from the
  // count of 101 and not from duplicates.
  for (int i = 0; i < 101; ++i) hundred_and_one.push_back({"g" + std::to_string(i), "G", "red"});
  EXPECT_EQ(apply_pref(prefs, "groups", hundred_and_one).error(), "настройка «groups»: слишком много групп");
}

TEST(Prefs, FromJsonSkipsWhatBreaksItsRule) {
  Prefs expected = default_prefs();
  expected.memory = false;
  // Where apply_pref reports a refusal, reading skips the setting and goes on: the text zoom keeps
  // its default, the unknown key is ignored, and memory is still applied.
  EXPECT_EQ(prefs_from_json(json::parse(R"({"zoom": "1.2", "memory": false, "unknown": 5})")), expected);
  EXPECT_EQ(prefs_from_json(json::parse("[1, 2]")), default_prefs());
  EXPECT_EQ(prefs_from_json(json::parse("3")), default_prefs());
  // One bad group costs the whole list, as it does in apply_pref.
  EXPECT_TRUE(prefs_from_json(json::parse(R"({"groups": [["a", "A", "red"], ["b", "B", "pink"]]})")).groups.empty());

  // In key order mode comes before webSearch, so "plan" is already written when "yes" is refused,
  // and it stays.
  auto toggles = prefs_from_json(json::parse(R"({"toggles": {"mode": "plan", "webSearch": "yes"}})")).toggles;
  EXPECT_EQ(toggles, (Toggles{false, true, "plan"}));
  // Here mode is refused first, so the valid webSearch after it is not applied either.
  toggles = prefs_from_json(json::parse(R"({"toggles": {"mode": "auto", "webSearch": true}})")).toggles;
  EXPECT_EQ(toggles, Toggles{});

  auto keybindings =
      prefs_from_json(json::parse(R"({"keybindings": {"attach": "A", "bogus": "B", "find": "F"}})")).keybindings;
  // "attach" sorts before the unknown "bogus" and is kept. "find" sorts after it and is lost,
  // although it is valid by itself.
  EXPECT_EQ(keybindings, (std::map<std::string, std::string>{{"attach", "A"}}));
}

TEST(Prefs, SerialiseThenReadGivesTheSameRecord) {
  Prefs prefs = default_prefs();
  // The values below differ from the defaults and obey the rules, for example zoom 1.3 within 0.7
  // to 1.6 and 14 among the allowed days. A value outside its rule would be clamped or skipped on
  // reading, and the records would no longer match.
  prefs.theme = Theme::dark;
  prefs.zoom = 1.3;
  prefs.codeFontSize = 17;
  prefs.autoArchiveDays = 14;
  prefs.toggles = {true, false, "guarded"};
  prefs.keybindings = {{"zoom-in", "CmdOrCtrl+Plus"}};
  prefs.groups = {{"g", "Группа", "purple"}};
  prefs.favorites = {"x", "y"};
  prefs.subagentModel = "small";
  // Goes through text and not just a JSON value, so number formatting and the Cyrillic group name
  // have to survive as well.
  EXPECT_EQ(prefs_from_json(json::parse(serialize_prefs(prefs).dump())), prefs);
}

}  // namespace
}  // namespace velmo
