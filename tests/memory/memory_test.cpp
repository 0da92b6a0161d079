// Saving, listing and deleting notes, the index file, and the about-me text, over a data
// directory in a temporary folder.
#include "memory/memory.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Saves notes through the real store and compares the files on disk byte for byte. Times are
// passed in as numbers, so order and timestamps are exact.
class MemoryNotes : public ::testing::Test {
 protected:
  TempDir m_dir;
  Memory m_memory{m_dir.path()};

  fs::path index() const { return m_dir / "memory" / "MEMORY.md"; }

  // On failure the error is recorded and an empty note returned, so the calling test goes on and
  // its own checks fail with readable values.
  MemoryNote save(NoteInput input, std::int64_t now = 1000) {
    auto saved = memory_save_note(m_memory, input, now);
    EXPECT_TRUE(saved) << saved.error();
    return saved.value_or(MemoryNote{});
  }
};

TEST_F(MemoryNotes, ValidationComesInOrderBeforeAnyFileIsTouched) {
  const std::string long_title(201, 'x');
  struct Case {
    NoteInput input;
    std::string error;
  };
  // Rows break several rules at once, and the message shows which check comes first: title,
  // description, type, text size, id. The first row breaks the title, description, type and id
  // rules and reports the title; the sixth has just the bad id left. Type names are
  // case-sensitive, so "Project" is refused.
  const Case cases[] = {
      {{"../x", long_title, std::string(301, 'd'), "bad", "t"}, "название заметки — от 1 до 200 символов"},
      {{"../x", "   ", std::nullopt, std::nullopt, std::nullopt}, "название заметки — от 1 до 200 символов"},
      {{"../x", "T", std::string(301, 'd'), "bad", "t"}, "описание заметки — не длиннее 300 символов"},
      {{"../x", "T", "d", "Project", std::string(40000, 't')}, "тип заметки — user, feedback, project или reference"},
      {{"../x", "T", "d", "user", std::string(32769, 't')}, "заметка — не больше 32 КБ"},
      {{"../x", "T", "d", "user", "t"}, "недопустимый id заметки"},
      {{".hidden", "T", {}, {}, {}}, "недопустимый id заметки"},
      {{" MEMORY ", "T", {}, {}, {}}, "недопустимый id заметки"},
      {{std::string(121, 'a'), "T", {}, {}, {}}, "недопустимый id заметки"},
  };
  for (const Case& c : cases) {
    auto saved = memory_save_note(m_memory, c.input, 1000);
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(saved.error(), c.error);
  }
  // Not even the notes folder is made by a refused save.
  EXPECT_FALSE(fs::exists(m_dir / "memory"));

  // The limits themselves pass; the text is counted after trimming.
  NoteInput edge{std::nullopt, std::string(200, 'x'), std::string(300, 'd'), " project ",
                 "  " + std::string(32768, 't') + "\n\n"};
  MemoryNote note = save(edge);
  EXPECT_EQ(note.type, "project");
  EXPECT_EQ(note.text.size(), 32768u);
  // Runs of white space in a title, line breaks included, become one space, so a title stays on
  // one line in the index. The id is at its limit of 120.
  EXPECT_EQ(save({std::string(120, 'a'), "a   b\n c", {}, {}, {}}).title, "a b c");
}

TEST_F(MemoryNotes, SavedFileIndexAndResult) {
  // Covers the clean-up of all fields: the description's inner spaces collapse, a missing type
  // becomes "user", the text is trimmed, and a new note gets the same created and updated time.
  MemoryNote note = save({std::nullopt, "Re: [plan] \\ notes", "  why   it matters ", std::nullopt, "  body\n"}, 1700000000);
  EXPECT_EQ(note, (MemoryNote{"re-plan-notes", "Re: [plan] \\ notes", "why it matters", "user", "body", 1700000000,
                              1700000000}));
  EXPECT_EQ(read_file(m_dir / "memory" / "re-plan-notes.md"),
            "---\nname: re-plan-notes\ntitle: \"Re: [plan] \\\\ notes\"\ndescription: why it matters\nmetadata:\n"
            "  type: user\n  created: 2023-11-14T22:13:20Z\n  updated: 2023-11-14T22:13:20Z\n---\n\nbody\n");
  // Brackets and backslashes are escaped in the index, since a bare "]" would end the link text
  // early. The parser below undoes this and gives back the original title.
  EXPECT_EQ(read_file(index()), "- [Re: \\[plan\\] \\\\ notes](re-plan-notes.md) — why it matters\n");
  auto entry = parse_memory_index_line("- [Re: \\[plan\\] \\\\ notes](re-plan-notes.md) — why it matters");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "re-plan-notes");
  EXPECT_EQ(entry->second, "Re: [plan] \\ notes");

  struct stat st {};
  ASSERT_EQ(::stat((m_dir / "memory" / "re-plan-notes.md").c_str(), &st), 0);
  // Note files are readable and writable by their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto listed = list_notes(m_memory);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), note);
}

TEST_F(MemoryNotes, ResaveKeepsCreatedAndReplacesItsLineInPlace) {
  MemoryNote first = save({std::nullopt, "First", std::nullopt, std::nullopt, "a"}, 100);
  save({std::nullopt, "Second", std::nullopt, std::nullopt, "b"}, 200);
  // Hand-written lines around the entries: a CR LF heading, an empty line, an indented line, and
  // two further links to first.md, one of them in angle brackets.
  const std::string by_hand = "# My notes\r\n\n- [Old](first.md)\n  notes in between  \n- [Dup](<first.md>) tail\n";
  write_file(index(), read_file(index()) + by_hand);

  // The id picks the file, so the new title neither renames it nor makes a second one. The created
  // time is kept from the first save.
  MemoryNote again = save({"first", "Renamed [1]", "d", "feedback", "c"}, 300);
  EXPECT_EQ(again.id, "first");
  EXPECT_EQ(again.created, first.created);
  EXPECT_EQ(again.updated, 300);
  // The first line for first.md is replaced in place and the two later links to it go. Other lines
  // keep their order and indentation, while CR LF becomes a plain line feed.
  EXPECT_EQ(read_file(index()),
            "- [Renamed \\[1\\]](first.md) — d\n- [Second](second.md)\n# My notes\n\n  notes in between  \n");
  EXPECT_FALSE(fs::exists(m_dir / "memory" / "renamed-1.md"));

  // A given id with no note yet creates it under that id.
  MemoryNote fresh = save({" Заметка № 1 ", "T", {}, {}, {}}, 400);
  EXPECT_EQ(fresh.id, "Заметка № 1");
  EXPECT_EQ(fresh.created, 400);
  EXPECT_TRUE(read_file(index()).ends_with("  notes in between  \n- [T](<Заметка № 1.md>)\n"));
}

TEST_F(MemoryNotes, AppendDropsBlankLinesAtTheEndAndAMissingIndexIsRebuilt) {
  save({std::nullopt, "A", {}, {}, {}}, 100);
  // The three blank lines at the end would otherwise separate the new entry from the list.
  write_file(index(), "# head\n- [A](a.md)\n\n  \n\n");
  save({std::nullopt, "B", {}, {}, {}}, 200);
  EXPECT_EQ(read_file(index()), "# head\n- [A](a.md)\n- [B](b.md)\n");

  fs::remove(index());
  // With the index gone, saving lists all notes again. C is saved last but created at 50, before A
  // at 100 and B at 200, so its line comes first.
  save({std::nullopt, "C", {}, {}, {}}, 50);
  // Ordered by created, then id.
  EXPECT_EQ(read_file(index()), "- [C](c.md)\n- [A](a.md)\n- [B](b.md)\n");
}

TEST_F(MemoryNotes, ListingSkipsOddEntriesAndOrdersNewestFirst) {
  save({std::nullopt, "Old", {}, {}, {}}, 100);
  save({std::nullopt, "New", {}, {}, {}}, 300);
  save({std::nullopt, "Tie b", {}, {}, {}}, 200);
  save({std::nullopt, "Tie a", {}, {}, {}}, 200);
  const fs::path dir = m_dir / "memory";
  // From here on, entries that must be skipped without failing the listing: invalid UTF-8, a dot
  // file, another extension, a folder with the right extension and a symbolic link to a real note.
  write_file(dir / "not-utf8.md", "\xFF\xFE");
  write_file(dir / ".hidden.md", "x");
  write_file(dir / "notes.txt", "x");
  fs::create_directory(dir / "folder.md");
  fs::create_symlink(dir / "old.md", dir / "link.md");
  write_file(dir / "by-hand.md", "just text");
  // The file clock may count from another epoch than the system clock, so the time is converted.
  // With no front matter, this modification time becomes the created time, and 250 puts the note
  // between "new" at 300 and the ties at 200.
  fs::last_write_time(dir / "by-hand.md", std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(250))));

  auto listed = list_notes(m_memory);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const MemoryNote& note : *listed) ids.push_back(note.id);
  // The two notes from 200 are ordered by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "by-hand", "tie-a", "tie-b", "old"}));
  // Without a title of its own, the note is named after its id, with dashes turned into spaces.
  EXPECT_EQ((*listed)[1].title, "by hand");
  EXPECT_EQ((*listed)[1].created, 250);
}

TEST_F(MemoryNotes, Delete) {
  save({std::nullopt, "Keep", {}, {}, {}}, 100);
  save({std::nullopt, "Gone", {}, {}, {}}, 200);
  // A second line for the same note must go as well, whatever its title says.
  write_file(index(), read_file(index()) + "- [Again](gone.md)\n");
  fs::remove(m_dir / "memory" / "gone.md");  // already missing: its lines still go
  ASSERT_TRUE(memory_delete_note(m_memory, "gone"));
  EXPECT_EQ(read_file(index()), "- [Keep](keep.md)\n");

  auto refused = memory_delete_note(m_memory, "../keep");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "недопустимый id заметки");

  // Deleting without an index removes the note and doesn't create an index, unlike saving, which
  // rebuilds it.
  fs::remove(index());
  EXPECT_TRUE(memory_delete_note(m_memory, "keep"));
  EXPECT_FALSE(fs::exists(m_dir / "memory" / "keep.md"));
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(MemoryNotes, AboutMe) {
  // A missing file reads as empty text, not as an error.
  auto empty = read_about_file(m_memory);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // White space is trimmed at the end but kept at the start, and one line break is added.
  ASSERT_TRUE(save_about_file(m_memory, "  I write C++.\n\n \t"));
  EXPECT_EQ(read_file(m_dir / "CLAUDE.md"), "  I write C++.\n");
  EXPECT_EQ(read_about_file(m_memory).value_or("?"), "  I write C++.\n");

  ASSERT_TRUE(save_about_file(m_memory, std::string(32768, 'a')));
  // These 32769 bytes would trim to 100, yet the save is refused: the limit applies before
  // trimming here, whereas a note's text is measured after it.
  auto refused = save_about_file(m_memory, std::string(100, 'a') + std::string(32669, ' '));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "«О себе» — не больше 32 КБ");
  // The refused save left the earlier file alone: 32768 letters and the added line break.
  EXPECT_EQ(read_file(m_dir / "CLAUDE.md").size(), 32769u);

  // Blank text empties the file completely, without the usual line break.
  ASSERT_TRUE(save_about_file(m_memory, " \n"));
  EXPECT_EQ(read_file(m_dir / "CLAUDE.md"), "");

  // 0xC3 opens a two-byte character and the second byte is missing, so the file isn't valid UTF-8
  // and reading reports an error instead of returning damaged text.
  write_file(m_dir / "CLAUDE.md", "\xC3");
  auto broken = read_about_file(m_memory);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("не удалось прочитать CLAUDE.md: ")) << broken.error();
}

TEST(MemoryIndex, EntryLines) {
  // A name of plain characters is linked directly; one with a space needs angle brackets. An empty
  // description leaves out the dash as well.
  EXPECT_EQ(memory_index_line({"a.b_c-1", "T", "", "user", "", 0, 0}), "- [T](a.b_c-1.md)");
  EXPECT_EQ(memory_index_line({"my note", "T", "d", "user", "", 0, 0}), "- [T](<my note.md>) — d");
  // Indentation before the dash and text after the link are allowed. Inside angle brackets ".md)"
  // doesn't end the target, so "a.md) (b" is a whole id. An escaped "]" belongs to the title,
  // which is why "[T\\]" never closes and gives nothing. An empty title and id still parse;
  // whether the id is valid isn't decided here.
  const std::pair<std::string, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {"  - [T](x.md) anything", std::pair{"x", "T"}},
      {"- [T](<my note.md>)", std::pair{"my note", "T"}},
      {"- [T](<a (1).md>) — d", std::pair{"a (1)", "T"}},
      {"- [T](<a.md) (b.md>)", std::pair{"a.md) (b", "T"}},
      {"- [](.md)", std::pair{"", ""}},
      {"- [a\\]b](x.md)", std::pair{"x", "a]b"}},
      {"- [T] (x.md)", std::nullopt},
      {"- [T](x.txt)", std::nullopt},
      {"- [T](x.md", std::nullopt},
      {"- [T\\](x.md)", std::nullopt},
      {"* [T](x.md)", std::nullopt},
  };
  for (const auto& [line, entry] : cases) EXPECT_EQ(parse_memory_index_line(line), entry) << line;
  // Every id the writer accepts reads back from its own line.
  for (const char* id : {"a (1)", "x)y", "my note", "a.b_c-1"}) {
    auto entry = parse_memory_index_line(memory_index_line({id, "T", "", "user", "", 0, 0}));
    ASSERT_TRUE(entry) << id;
    EXPECT_EQ(entry->first, id);
  }
}

}  // namespace
}  // namespace velmo
