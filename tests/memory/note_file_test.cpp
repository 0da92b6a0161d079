// Note files: ids, slugs, front matter values (read back by a real YAML reader), the tolerant
// reader and times.
#include "memory/note_file.hpp"

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Ids become file names, so the rule refuses path parts, leading dots, control characters and the
// index's own name.
TEST(NoteFile, IdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The index name is refused in any case shown here, as "Memory" would clash with it on a file
  // system that ignores case, but "memory-2" is fine. The last literal is split because a hex
  // escape takes as many hex digits as follow and would swallow the "b".
  const Case cases[] = {
      {"my-note", true},
      {"заметка", true},
      {std::string(120, 'a'), true},
      {std::string(60, 'a') + std::string(60, 'z'), true},
      {std::string(121, 'a'), false},
      {"", false},
      {"../x", false},
      {".hidden", false},
      {"MEMORY", false},
      {"Memory", false},
      {"memory-2", true},
      {"a:b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\xC2\x85" "b", false},  // U+0085
  };
  for (const Case& c : cases) {
    auto checked = check_note_id(c.id);
    EXPECT_EQ(checked.has_value(), c.valid) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error(), "недопустимый id заметки");
    }
  }
  // 120 characters of two bytes each pass: the limit counts characters.
  std::string cyrillic;
  // 120 letters make 240 bytes, so a byte limit of 120 would refuse them; one letter more is
  // refused.
  for (int i = 0; i < 120; ++i) cyrillic += "ж";
  EXPECT_TRUE(check_note_id(cyrillic));
  EXPECT_FALSE(check_note_id(cyrillic + "ж"));
}

TEST(NoteFile, Slugs) {
  // Russian and Ukrainian letters are spelled in Latin ones. Anything else outside letters and
  // digits, such as "é" or "ђ", becomes a dash; runs shrink to one and dashes at the ends go, so
  // "Café crème" gives "caf-cr-me". If nothing is left, the slug is "note".
  const std::pair<std::string, std::string> cases[] = {
      {"Привет, мир!", "privet-mir"},
      {"Объём памяти", "obem-pamyati"},
      {"Щука", "shchuka"},
      {"ЁЖИК в тумане", "ezhik-v-tumane"},
      {"Її Ґанок", "yiyi-ganok"},
      {"!!! ... ???", "note"},
      {"Café crème", "caf-cr-me"},
      {"ђорђе", "or-e"},
      {"--a--b--", "a-b"},
  };
  for (const auto& [title, slug] : cases) EXPECT_EQ(note_slug(title), slug) << title;

  // Over 60 bytes: cut at the last "-" within the first 60 when it is at 20 or later.
  const std::string at35 = std::string(35, 'a') + "-" + std::string(54, 'b');
  EXPECT_EQ(note_slug(at35), std::string(35, 'a'));
  // The dash at offset 10 is too early, as cutting there would lose most of the title. The slug is
  // cut at 60 bytes instead: 10 + 1 + 49.
  const std::string at10 = std::string(10, 'a') + "-" + std::string(79, 'b');
  EXPECT_EQ(note_slug(at10), std::string(10, 'a') + "-" + std::string(49, 'b'));
  // A run of dashes counts once.
  const std::string cut_on_dash = std::string(10, 'a') + "-" + std::string(48, 'b') + "--" + std::string(30, 'c');
  EXPECT_EQ(note_slug(cut_on_dash), std::string(10, 'a') + "-" + std::string(48, 'b'));
}

// Numbering starts at 2 and takes the first free name.
TEST(NoteFile, NewIdsSkipTakenNamesAndTheIndexName) {
  TempDir dir;
  EXPECT_EQ(new_note_id("Заметка", dir.path()), "zametka");
  write_file(dir / "zametka.md", "x");
  EXPECT_EQ(new_note_id("Заметка", dir.path()), "zametka-2");
  write_file(dir / "zametka-2.md", "x");
  EXPECT_EQ(new_note_id("Заметка", dir.path()), "zametka-3");
  // No file is in the way here: "memory" itself is refused because it matches the index name.
  EXPECT_EQ(new_note_id("Memory", dir.path()), "memory-2");
  EXPECT_EQ(new_note_id("?!", dir.path()), "note");
  // A folder blocks the name just as a file does, since a note couldn't be written there.
  fs::create_directory(dir / "note.md");
  EXPECT_EQ(new_note_id("?!", dir.path()), "note-2");
}

TEST(NoteFile, FileLayoutByteForByte) {
  // The title "true" and the empty description are both quoted; bare, a YAML reader would take
  // them for a boolean and a null.
  MemoryNote note{"my-note", "true", "", "user", "line one\n\nline two", 1741338300, 1741338301};
  EXPECT_EQ(note_file_text(note),
            "---\nname: my-note\ntitle: \"true\"\ndescription: \"\"\nmetadata:\n  type: user\n"
            "  created: 2025-03-07T09:05:00Z\n  updated: 2025-03-07T09:05:01Z\n---\n\nline one\n\nline two\n");
  note.text.clear();
  // An empty text still gets its line break after the blank line, so the layout is the same for
  // all notes.
  EXPECT_TRUE(note_file_text(note).ends_with("---\n\n\n"));
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  // Times before 1970 must round down: -1 is the last second of the previous day, not a negative
  // second of 1970. The next value checks a leap day in a century year.
  EXPECT_EQ(utc_timestamp(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

TEST(NoteFile, ScalarsQuotedWhereAReaderWouldTakeThemForSomethingElse) {
  // Quotes appear just where they are needed. "1.2.3" is no number and "a#b" no comment, so both
  // stay bare, while a space before "#" would start a comment. Quotes and backslashes inside a
  // bare value stay as they are, but once ": " forces quoting the backslash is doubled.
  const std::pair<std::string, std::string> cases[] = {
      {"plain words", "plain words"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"1e3", "\"1e3\""},
      {"-.5", "\"-.5\""},
      {"+Infinity", "\"+Infinity\""},
      {"1.2.3", "1.2.3"},
      {"- item", "\"- item\""},
      {"@home", "\"@home\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"a#b", "a#b"},
      {"end:", "\"end:\""},
      {" lead", "\" lead\""},
      {"say \"hi\"\\now", "say \"hi\"\\now"},
      {"tab\there", "\"tab\\there\""},
      {"Re: [plan] \\ notes", "\"Re: [plan] \\\\ notes\""},
  };
  for (const auto& [value, written] : cases) EXPECT_EQ(yaml_scalar(value), written) << value;
}

// What Debian's YAML reader makes of the front matter we write: each value must come back as
// the same string.
TEST(NoteFile, ScalarsReadBackByPythonYaml) {
  const fs::path python = "/usr/bin/python3";
  // Skipping leaves the run green on machines without Python; the table above still checks the
  // written form.
  if (!fs::exists(python)) GTEST_SKIP() << "python3 is not installed: the YAML read-back is not checked";
  const std::vector<std::string> values = {"true", "123", "1e3", "- item", "", "null", "Re: [plan] \\ notes",
                                           "a #b", " x ", "line\nbreak", "say \"hi\"", "'quoted'", "Заметка: план",
                                           "yes", "~", "-1.5e+3", "#tag"};
  nlohmann::json documents = nlohmann::json::array();
  for (const std::string& value : values) {
    MemoryNote note{"id", value, value, "user", "", 0, 0};
    std::string text = note_file_text(note);
    // Cuts out the YAML between the two "---" lines: 4 skips the opening line, and the length is
    // the position of the closing one less those 4. With the markers left in, the reader would see
    // more than one document and safe_load would fail.
    documents.push_back(text.substr(4, text.find("\n---\n", 4) - 4));
  }
  // All documents go through one Python process as a JSON array. If the yaml module can't be
  // imported, the script exits with an error and the test fails, showing its stderr.
  const std::string script =
      "import json, sys, yaml\n"
      "out = []\n"
      "for doc in json.load(sys.stdin):\n"
      "    data = yaml.safe_load(doc)\n"
      "    out.append([data['title'], data['description']])\n"
      "json.dump(out, sys.stdout)\n";
  rt::ProcessOptions options{.argv = {python.string(), "-c", script}};
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  auto run = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(60), .input = documents.dump()});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success()) << run->err;
  auto read_back = nlohmann::json::parse(run->out);
  // The sizes must match before the loop indexes the answer by the position of each value.
  ASSERT_EQ(read_back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // This compares types too: a title read as the boolean true or the number 123 doesn't equal
    // the JSON string.
    EXPECT_EQ(read_back[i][0], values[i]) << documents[i];
    EXPECT_EQ(read_back[i][1], values[i]) << documents[i];
  }
}

TEST(NoteFile, ReadsWhatItWrites) {
  MemoryNote note{"id-1", "Re: [plan] \\ notes", "- item", "project", "body\n\nmore", 1700000000, 1700000500};
  // The fallback time 5 must not show up in the result, because the file carries its own times.
  EXPECT_EQ(read_memory_note("id-1", note_file_text(note), {}, 5), note);
}

TEST(NoteFile, TolerantReader) {
  // Titles from the index, by note id, used when the front matter gives none.
  const IndexTitles titles{{"indexed", "From the index"}};
  {
    SCOPED_TRACE("BOM, CR LF, a comment and a top-level type");
    // The byte order mark and CR LF must not hide the opening "---". With no times in the file,
    // both take the fallback 7, and a top-level type is accepted when metadata has none.
    auto note = read_memory_note("n", "\xEF\xBB\xBF---\r\n# comment\r\ntitle: T\r\ntype: feedback\r\n---\r\n\r\nbody\r\n",
                                 titles, 7);
    EXPECT_EQ(note.type, "feedback");
    EXPECT_EQ(note.title, "T");
    EXPECT_EQ(note.text, "body");
    EXPECT_EQ(note.created, 7);
    EXPECT_EQ(note.updated, 7);
  }
  {
    SCOPED_TRACE("unclosed front matter: all of it is the body");
    // With no closing "---" nothing can be trusted as a header, so title and type inside it are
    // ignored. The title comes from the index if the id is listed there, otherwise from the id.
    const std::string text = "---\ntitle: X\ntype: project\n\nbody";
    auto note = read_memory_note("my-note", text, titles, 0);
    EXPECT_EQ(note.title, "my note");
    EXPECT_EQ(note.type, "user");
    EXPECT_EQ(note.text, text);
    EXPECT_EQ(read_memory_note("indexed", text, titles, 0).title, "From the index");
  }
  {
    SCOPED_TRACE("nesting, quotes, comments, unknown type, times");
    // Keys count by the section they are in: the type under tags and the created time of 5 under
    // the later top-level type are both ignored. A tab indents as well as spaces, a doubled single
    // quote stands for one, and the closing marker may have spaces after it.
    auto note = read_memory_note("n",
                                 "---\n"
                                 "title: 'it''s'\n"
                                 "description: plain # a comment\n"
                                 "tags:\n"
                                 "  type: reference\n"
                                 "metadata:\n"
                                 "  type: unknown\n"
                                 "  created: 1700000000\n"
                                 "\tupdated: \"2023-11-14T22:13:20Z\"\n"
                                 "type: project\n"
                                 "  created: 5\n"
                                 "---  \n"
                                 "\n\n  text  \n\n",
                                 titles, 3);
    EXPECT_EQ(note.title, "it's");
    EXPECT_EQ(note.description, "plain");
    EXPECT_EQ(note.type, "user");  // metadata.type wins, and is not one of the four
    EXPECT_EQ(note.created, 1700000000);
    EXPECT_EQ(note.updated, 1700000000);
    // Blank lines before the text and white space after it go, but the first line's indentation
    // stays.
    EXPECT_EQ(note.text, "  text");
  }
  {
    SCOPED_TRACE("a broken JSON literal loses its quotes; updated never before created");
    // "\q" is no JSON escape, so the value can't be decoded; the outer quotes are removed and the
    // backslash is kept. The updated time of 100 is raised to the created time of 200.
    auto note = read_memory_note("n", "---\ntitle: \"a \\q\"\ncreated: 200\nupdated: 100\n---\nb", titles, 0);
    EXPECT_EQ(note.title, "a \\q");
    EXPECT_EQ(note.created, 200);
    EXPECT_EQ(note.updated, 200);
    EXPECT_EQ(note.text, "b");
  }
}

TEST(NoteFile, Times) {
  // Accepts plain seconds, a date, or a date with a full time. A bare date means midnight UTC,
  // 80000 seconds before 22:13:20. The fraction and the zone offset don't change the result.
  // February 30 counts on to March 2, but month 13, hour 24 and a time without seconds are
  // refused, as is a number too large for 64 bits.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1700000000", 1700000000},
      {" +1700000000 ", 1700000000},
      {"-5", -5},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14 22:13:20", 1700000000},
      {"2023-11-14T22:13:20.250+03:00", 1700000000},
      {"2023-11-14", 1699920000},
      {"2023-02-30", 1677715200},  // counts on into March
      {"1969-12-31T23:59:59Z", -1},
      {"2023-11-14T22:13", std::nullopt},
      {"2023-11-14T24:00:00", std::nullopt},
      {"2023-13-01", std::nullopt},
      {"2023-11", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_note_time(text), seconds) << text;
}

}  // namespace
}  // namespace velmo
