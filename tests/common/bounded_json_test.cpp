// The bounded JSON reader: the depth and size limits, the members it drops, the repeats it notes;
// and the reading in place, which must take and refuse what the tree reader does.
#include "common/bounded_json.hpp"
#include "common/read_json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velmo {
namespace {

using nlohmann::json;

std::string nested_arrays(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

constexpr JsonLimits kRefuse{.max_bytes = 1 << 20};
constexpr JsonLimits kDrop{.max_bytes = 1 << 20, .deep_member = DeepMember::drop};

TEST(BoundedJson, ReadsWhatTheLibraryReads) {
  const char* text = R"( {"s": "ü\n", "i": -3, "u": 18446744073709551615, "f": 1.5e3, "n": null,
                         "b": [true, false, {}, []], "o": {"k": {"z": 1}}} )";
  auto read = read_json(text, kRefuse);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->value, json::parse(text));
  EXPECT_TRUE(read->dropped.empty());
  EXPECT_TRUE(read->repeated.empty());
}

TEST(BoundedJson, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    JsonErrorKind kind;
  } cases[] = {
      {"one level too deep", nested_arrays(kJsonMaxDepth + 1), kRefuse, JsonErrorKind::too_deep},
      {"objects too deep", nested_objects(kJsonMaxDepth + 1), kRefuse, JsonErrorKind::too_deep},
      {"20 000 levels", nested_arrays(20'000), kRefuse, JsonErrorKind::too_deep},
      {"deep below a top-level array, even when dropping", nested_arrays(20'000), kDrop, JsonErrorKind::too_deep},
      {"a lower limit", nested_arrays(3), {.max_bytes = 100, .max_depth = 2}, JsonErrorKind::too_deep},
      {"one byte over the size", "[1] ", {.max_bytes = 3}, JsonErrorKind::too_large},
      {"empty", "", kRefuse, JsonErrorKind::syntax},
      {"text after the value", "{} x", kRefuse, JsonErrorKind::syntax},
      {"not UTF-8", "[\"\xff\"]", kRefuse, JsonErrorKind::syntax},
      {"cut short", R"({"a": [1, )", kRefuse, JsonErrorKind::syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json(c.text, c.limits);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().message;
  }
  EXPECT_EQ(read_json(nested_arrays(300), kRefuse).error().message, "JSON nested deeper than 256 levels");
  EXPECT_EQ(read_json("[1] ", {.max_bytes = 3}).error().message, "JSON text of 4 bytes, more than 3");
}

TEST(BoundedJson, TheLimitsThemselvesAreAccepted) {
  auto deepest = read_json(nested_arrays(kJsonMaxDepth, "7"), kRefuse);
  ASSERT_TRUE(deepest) << deepest.error().message;
  const json* inner = &deepest->value;
  for (std::size_t level = 1; level < kJsonMaxDepth; ++level) inner = &inner->at(0);
  EXPECT_EQ(*inner, json::array({7}));
  EXPECT_TRUE(read_json("[1]", {.max_bytes = 3}));
}

TEST(BoundedJson, DropLeavesOutOnlyTheTopLevelMembersThatAreTooDeep) {
  std::string text = R"({"a": 1, "deep": {"x": 2, "y": )" + nested_arrays(20'000) + R"(, "z": 3}, "b": )" +
                     nested_arrays(kJsonMaxDepth - 1) + R"(, "again": )" + nested_arrays(kJsonMaxDepth) +
                     R"(, "c": {"d": [true]}})";
  auto read = read_json(text, kDrop);
  ASSERT_TRUE(read) << read.error().message;
  json expected = {{"a", 1}, {"b", json::parse(nested_arrays(kJsonMaxDepth - 1))}, {"c", {{"d", {true}}}}};
  EXPECT_EQ(read->value, expected);
  EXPECT_EQ(read->dropped, (std::vector<std::string>{"deep", "again"}));
}

TEST(BoundedJson, RepeatedMembersAreNotedWhereTheyAreAndTheLastOneKept) {
  auto read = read_json(R"({"a": 1, "v": {"t": 1, "t": 2}, "l": [0, {"k": 1, "k": 3}], "a": 4})", kRefuse);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->value, json::parse(R"({"a": 4, "v": {"t": 2}, "l": [0, {"k": 3}]})"));
  ASSERT_EQ(read->repeated.size(), 3u);
  EXPECT_EQ(read->repeated[0].object, std::vector<std::string>{"v"});
  EXPECT_EQ(read->repeated[0].key, "t");
  EXPECT_EQ(read->repeated[1].object, (std::vector<std::string>{"l", "1"}));
  EXPECT_EQ(read->repeated[1].key, "k");
  EXPECT_TRUE(read->repeated[2].object.empty());
  EXPECT_EQ(read->repeated[2].key, "a");
}

// The reading in place against the tree reader: the same texts taken, giving the same tree, and
// the same refused for the same reason.
void expect_same_reading(JsonViewReader& reader, const std::string& text, const JsonLimits& limits) {
  auto tree = read_json(text, limits);
  auto view = reader.read(text, limits);
  ASSERT_EQ(view.has_value(), tree.has_value()) << (tree ? view.error().message : tree.error().message);
  if (tree) {
    EXPECT_EQ(view->to_json(), tree->value);
  } else {
    EXPECT_EQ(view.error().kind, tree.error().kind) << view.error().message << " / " << tree.error().message;
  }
}

// The unquoted reader names where the text broke and what was expected, never a byte of what it
// read there; the plain one keeps the parser's whole message.
TEST(BoundedJson, UnquotedErrorsKeepThePlaceAndLeaveOutTheText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{\n \"k\": \"sk-secret\n\"}",
       "[json.exception.parse_error.101] parse error at line 3, column 0: syntax error while parsing value - invalid "
       "string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"k": sk-secret})",
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while parsing value - invalid "
       "literal"},
      {R"({"k": "a"'; expected x})",
       "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing object - invalid "
       "literal; expected '}'"},
      {R"({"k" 1})",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing object separator "
       "- unexpected number literal; expected ':'"},
  };
  for (const Case& c : cases) {
    auto quiet = read_json_unquoted(c.text, kRefuse);
    ASSERT_FALSE(quiet) << c.text;
    EXPECT_EQ(quiet.error().message, c.message) << c.text;
    EXPECT_EQ(quiet.error().message.find("sk-"), std::string::npos);
    auto plain = read_json(c.text, kRefuse);
    ASSERT_FALSE(plain);
    const bool quoted = std::string_view(c.message).find("expected ':'") == std::string_view::npos;
    EXPECT_EQ(plain.error().message.find("; last read: '") != std::string::npos, quoted) << plain.error().message;
  }
  EXPECT_EQ(read_json_unquoted(R"({"k": [1]})", kRefuse)->value, json::parse(R"({"k": [1]})"));
}

TEST(JsonViewReader, TakesAndRefusesWhatTheTreeReaderDoes) {
  const std::string texts[] = {
      // Values of every kind, blanks, a byte order mark.
      R"( {"s": "ü\n", "i": -3, "u": 18446744073709551615, "f": 1.5e3, "n": null, "b": [true, false, {}, []]} )",
      "\xEF\xBB\xBF[1]", "\t\r\n 0 \n", "\"\"", "[[], {}, [[]], {\"\": {}}]", "\f1", "\xEF\xBB[1]",
      // Numbers: the edges of 64 bits, fractions and exponents, and what JSON does not allow.
      "-0", "-9223372036854775808", "-9223372036854775809", "18446744073709551616", "1.0", "1E+2", "1e-400",
      "1e400", std::string(400, '9'), "-" + std::string(400, '9'), "-1.5e-3", "0.1", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "--1", "1.5.2", "NaN", "Infinity",
      // Literals.
      "true", "tru", "nulll", "[null,false]", "True",
      // Strings: escapes, surrogates alone and in pairs, control characters, bytes that are not UTF-8.
      R"("\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u0416 \uFFFF")", R"("\ud83d\ude00")", R"("\ud83d")",
      R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ud83d\n")", R"("\u12")", R"("\u12G4")", R"("\x")",
      R"("\)", "\"tab\there\"", "\"\x7f\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xd0\"", "\"\xd0\x96\"", "\"\xf0\x9f\x98\x80\"", "[\"a\"\xff]",
      // Objects: repeated members, names with escapes, what breaks them.
      R"({"a":1,"a":2,"b":{"a":3,"a":[4]}})", R"({"\u0061":1,"a":2})", R"({"a" : 1 , "b" :2})", R"({"a":1,})",
      R"({"a"})", R"({"a":})", R"({a:1})", R"({"a":1 "b":2})", R"({,})", "{", "}", "[1,]", "[,1]", "[1 2]", "[1,,2]",
      "[", "]", "[1]]", "{}{}", "", " ", "[1] x",
  };
  JsonViewReader reader;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    expect_same_reading(reader, text, kRefuse);
  }
}

TEST(JsonViewReader, KeepsToTheLimits) {
  JsonViewReader reader;
  const std::string cases[] = {nested_arrays(kJsonMaxDepth, "7"), nested_arrays(kJsonMaxDepth + 1),
                               nested_objects(kJsonMaxDepth), nested_objects(kJsonMaxDepth + 1),
                               nested_arrays(100'000), R"({"a": )" + nested_arrays(100'000) + "}",
                               // too deep before the text goes wrong, and wrong before it gets too deep
                               nested_arrays(300) + "\xff", "[\xff" + nested_arrays(300)};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    expect_same_reading(reader, text, kRefuse);
  }
  EXPECT_EQ(reader.read(nested_arrays(300), kRefuse).error().message, "JSON nested deeper than 256 levels");
  EXPECT_EQ(reader.read("[1] ", {.max_bytes = 3}).error().message, "JSON text of 4 bytes, more than 3");
  EXPECT_TRUE(reader.read("[1]", {.max_bytes = 3}));
  EXPECT_EQ(reader.read(nested_arrays(3), {.max_bytes = 100, .max_depth = 2}).error().kind, JsonErrorKind::too_deep);
}

// Texts near JSON, made by changing, adding and removing bytes of small valid texts at random (the
// same each run): the two readings agree on every one.
TEST(JsonViewReader, AgreesWithTheTreeReaderOnTextsNearJson) {
  const std::string seeds[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\"b\u0416"}})",
      R"({"choices":[{"delta":{"content":"Привет","tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
      R"([1,-2.5e3,true,false,null,"\ud83d\ude00",{},[],{"a":{"b":[0]}}])",
  };
  const std::string alphabet = "{}[]:,\"\\ufe0123456789.-+tnrl \xd0\x96\xff";
  std::mt19937 random(20240601);
  JsonViewReader reader;
  for (int round = 0; round < 20'000; ++round) {
    std::string text = seeds[random() % std::size(seeds)];
    for (int change = 1 + random() % 3; change > 0; --change) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c;
      }
    }
    SCOPED_TRACE(text);
    expect_same_reading(reader, text, kRefuse);
    if (::testing::Test::HasFailure()) return;
  }
}

// Strings are scanned many bytes at a time: whatever ends or breaks a plain run is found at every
// place in the block, in strings with and without bytes past ASCII before it.
TEST(JsonViewReader, FindsWhatEndsAPlainRunAtEveryPlace) {
  const std::string stops[] = {"\\n", "\x01", "\x1f", "\xff", "\xd0", "\xd0\x96", "\xe2\x82", "\\u0416", "\\x", "\x7f"};
  JsonViewReader reader;
  for (const std::string lead : {"", "\xd0\x96"}) {
    for (std::size_t before = 0; before < 40; ++before) {
      for (const std::string& stop : stops) {
        const std::string text = "[\"" + lead + std::string(before, 'a') + stop + std::string(before % 19, 'b') + "\"]";
        SCOPED_TRACE(text);
        expect_same_reading(reader, text, kRefuse);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Text past ASCII is checked sixteen bytes at a time for the common characters, and in full for
// the rest: characters whole, cut, overlong, surrogates, stray continuation bytes, at every place
// around a block's edge and in the last bytes of the text, all read as read_json reads them.
TEST(JsonViewReader, ChecksTextPastAsciiAtEveryPlace) {
  const std::string characters[] = {
      "\xd0\x96",         "\xe2\x80\x94",     "\xef\xbf\xbd",     "\xe0\xa4\x85", "\xed\x9f\xbf", "\xf0\x9f\x98\x80",
      "\xed\xa0\x80",     "\xe0\x80\xaf",     "\xc0\xaf",         "\xc1\xbf",     "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
      "\xd0",             "\x96",             "\xe2\x80",         "\xf0\x9f\x98",  "\xd0\xd0\x96",     "\xe2\x96\xd0\x96"};
  JsonViewReader reader;
  for (const std::string& character : characters) {
    for (std::size_t before = 0; before < 36; ++before) {
      const std::string run = std::string(before, 'a') + "\xd0\x96" + character + "\xd0\x96" "b";
      for (const std::string& text : {"{\"key\":\"" + run + "\",\"more\":[1,2,3]}", "[\"" + run + "\"]"}) {
        SCOPED_TRACE(text);
        expect_same_reading(reader, text, kRefuse);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(JsonViewReader, ViewsAnswerLikeTheTree) {
  JsonViewReader reader;
  const std::string text =
      R"({"s":"a\u0416\n","s":"last","n":null,"list":[7,-0,-1,1.0,18446744073709551615,18446744073709551616,"x"],)"
      R"("o":{"k":"v"}})";
  auto read = reader.read(text, kRefuse);
  ASSERT_TRUE(read) << read.error().message;
  const JsonView top = *read;
  EXPECT_TRUE(top.is_object());
  EXPECT_EQ(top["s"].string(), "last");
  EXPECT_TRUE(top["n"] && top["n"].is_null());
  EXPECT_FALSE(top["missing"]);
  EXPECT_FALSE(top["o"]["k"]["deeper"]["still"]) << "no value answers no to everything";
  EXPECT_EQ(top["o"]["k"].string(), "v");
  EXPECT_FALSE(top["list"]["k"]);
  std::vector<std::optional<std::uint64_t>> numbers;
  for (const JsonView element : top["list"].elements()) numbers.push_back(element.non_negative_integer());
  EXPECT_EQ(numbers, (std::vector<std::optional<std::uint64_t>>{7, 0, std::nullopt, std::nullopt,
                                                                 18446744073709551615u, std::nullopt, std::nullopt}));
  EXPECT_EQ(top["list"].front().non_negative_integer(), 7u);
  EXPECT_FALSE(top["o"].front());
  EXPECT_TRUE(top["o"].elements().begin() == top["o"].elements().end());

  // Strings with escapes are decoded apart from the text; a second text replaces the first.
  auto second = reader.read(R"(["\u00e9", "plain", {"\u006b":"\t"}])", kRefuse);
  ASSERT_TRUE(second);
  std::vector<std::string> strings;
  for (const JsonView element : second->elements())
    strings.emplace_back(element.string().value_or(element["k"].string().value_or("?")));
  EXPECT_EQ(strings, (std::vector<std::string>{"é", "plain", "\t"}));
}

}  // namespace
}  // namespace velmo
