#include "agent/tools/edit_tool.hpp"

#include "agent/tools/file_stamps.hpp"
#include "agent/tools/grep_tool.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_paths.hpp"
#include "file_tool_project.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace edit_tool_test {

using namespace velmo::tools;
namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

class EditToolTest : public velmo::tools::testing::FileToolProject {
 protected:
  ToolOutput edit(json input) { return edit_tool_call(input, files, stamps); }
  ToolOutput edit(const std::string& name, json old_string, json new_string, bool replace_all = false) {
    json input{{"file_path", name}};
    if (!old_string.is_null()) input["old_string"] = std::move(old_string);
    if (!new_string.is_null()) input["new_string"] = std::move(new_string);
    if (replace_all) input["replace_all"] = true;
    return edit(std::move(input));
  }
  // A file the model has read.
  void seen(const std::string& name, const std::string& text) {
    write_file(root / name, text);
    read(name);
  }
};

TEST_F(EditToolTest, ReplacesWhatTheModelCopied) {
  struct Case {
    const char* name;
    std::string text, old_string, new_string;
    bool replace_all;
    std::string after;
  };
  const Case cases[] = {
      {"LF old_string in a CRLF file, which keeps CRLF", "alpha\r\nbeta\r\ngamma\r\n", "alpha\nbeta", "one\ntwo", false,
       "one\r\ntwo\r\ngamma\r\n"},
      {"trailing blanks matched leniently, the whole line replaced", "keep\nfoo bar\nnext\n", "foo bar   ", "baz",
       false, "keep\nbaz\nnext\n"},
      {"replace_all replaces both", "x = 1;\ny = 2;\nx = 1;\n", "x = 1;", "x = 3;", true, "x = 3;\ny = 2;\nx = 3;\n"},
      {"Read's prefixes taken off", "a\nb\nc\nd\ne\nf\nfoo\n", "     7\tfoo", "     7\tbar", false,
       "a\nb\nc\nd\ne\nf\nbar\n"},
      {"Read's prefixes in a CRLF file", "first\r\nsecond\r\nthird\r\n", "     2\tsecond\n     3\tthird\n",
       "     2\t2nd\n     3\t3rd\n", false, "first\r\n2nd\r\n3rd\r\n"},
      {"prefixes on old_string only", "head\nfoo\n", "     2\tfoo", "bar", false, "head\nbar\n"},
      {"an empty new_string deletes", "one\ntwo\nthree\n", "two\n", "", false, "one\nthree\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen("f.txt", c.text);
    ToolOutput output = edit("f.txt", c.old_string, c.new_string, c.replace_all);
    ASSERT_FALSE(output.is_error) << output.text;
    EXPECT_TRUE(output.text.starts_with("Изменён файл " + path("f.txt") + "\n")) << output.text;
    EXPECT_EQ(read_file(root / "f.txt"), c.after);
    EXPECT_EQ(output.meta["created"], false);
    EXPECT_EQ(output.meta["undo"]["before"], c.text);
    EXPECT_EQ(output.meta["undo"]["afterHash"], sha256_hex(c.after));
  }
}

TEST_F(EditToolTest, RefusesWithTheMessageForEachFault) {
  seen("twice.txt", "foo\nfoo\n");
  seen("blanks.txt", "foo \nfoo\t\n");
  seen("lines.txt", "a\nb\nc\nd\ne\nf\nfoo\nbar\nbaz\n");
  seen("indent.txt", "    foo\n    bar\n");
  seen("empty.txt", "");
  write_file(root / "bin.dat", std::string("\0\1\2", 3));
  fs::create_directories(root / "folder");
  write_file(root / "config.yaml", "a: 1\n");
  const std::string refused_prefixes = edit("lines.txt", "     7\tfoo\n     9\tbar\n     8\tbaz", "x").text;

  struct Case {
    const char* name;
    ToolOutput output;
    std::string message;
  };
  const Case cases[] = {
      {"two occurrences", edit("twice.txt", "foo", "bar"),
       "old_string встречается 2 раз — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true"},
      {"two occurrences ignoring blanks", edit("blanks.txt", "foo  ", "bar"),
       "old_string встречается 2 раз (без учёта пробелов в концах строк) — добавьте окружающий текст, чтобы вхождение "
       "было одно, или replace_all: true"},
      {"no new_string", edit("twice.txt", "foo", nullptr),
       "не задано поле «new_string» — это текст, который встанет на место old_string; чтобы удалить old_string, "
       "передайте пустую строку: \"new_string\": \"\""},
      {"no old_string", edit("twice.txt", nullptr, "x"), "не задано поле «old_string»"},
      {"old_string not a string", edit("twice.txt", 5, "x"), "не задано поле «old_string»"},
      {"equal strings", edit("twice.txt", "foo", "foo"), "old_string и new_string совпадают — менять нечего"},
      {"empty old_string", edit("twice.txt", "", "x"),
       "old_string пуст — укажите точный кусок текста, который нужно заменить"},
      {"no path", edit(json{{"old_string", "a"}, {"new_string", "b"}}), "не задано поле «path»"},
      {"a missing file", edit("config.toml", "a", "b"),
       "файла нет: " + path("config.toml") + " (новый файл создаёт Write) — рядом есть похожие: config.yaml"},
      {"a folder", edit("folder", "a", "b"), "не удалось открыть " + path("folder") + ": Is a directory"},
      {"not text", edit("bin.dat", "a", "b"), path("bin.dat") + " — не текстовый файл"},
      {"cells outside a workbook", edit(json{{"path", "twice.txt"}, {"cells", {{"B3", 42}}}}),
       "cells — только для книг Excel (.xlsx); в остальных файлах — old_string и new_string"},
      {"a presentation", edit("deck.pptx", "a", "b"),
       path("deck.pptx") +
           " — документ PPTX: его не записать текстом. Создайте Word (.docx) или Excel (.xlsx) через Write, либо "
           "командой (Python: python-pptx; pandoc)"},
      {"a Word document", edit("letter.docx", "a", "b"),
       path("letter.docx") +
           " — документ DOCX: Edit пока не меняет документы Word и Excel. Переведите его в текст командой (например: "
           "pandoc файл.docx -o файл.md), измените текст и соберите документ обратно"},
      {"indentation counts", edit("indent.txt", "foo \nbar", "x"),
       "old_string не найден в файле: такого текста в нём нет. Не набирайте old_string по памяти — скопируйте его из "
       "файла. Ближе всего — строки 1–2, вот как это место выглядит сейчас (номер и табуляция в начале строки — не "
       "часть текста):\n     1\t    foo\n     2\t    bar\nОтличаются только отступы: в строке 1 в файле — 4 пробела, а "
       "в old_string — без отступа."},
      {"an empty file", edit("empty.txt", "a", "b"), "old_string не найден: файл пуст — текст в него записывает Write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.output.is_error);
    EXPECT_EQ(c.output.text, c.message);
    EXPECT_TRUE(c.output.meta.is_null());
  }
  // Prefixes out of order are not Read's: the report of the closest place, from the text as sent.
  EXPECT_TRUE(refused_prefixes.starts_with("old_string не найден в файле")) << refused_prefixes;
  EXPECT_EQ(read_file(root / "twice.txt"), "foo\nfoo\n");
  EXPECT_EQ(read_file(root / "lines.txt"), "a\nb\nc\nd\ne\nf\nfoo\nbar\nbaz\n");
}

TEST_F(EditToolTest, AFileFoundThroughGrepIsEditedButAWriteStillAsksForARead) {
  write_file(root / "src/main.c", "int limit = 10;\n");
  ToolOutput found = grep_tool_call({{"pattern", "limit"}}, root, {});
  ASSERT_FALSE(found.is_error) << found.text;

  ToolOutput edited = edit("src/main.c", "limit = 10", "limit = 20");
  ASSERT_FALSE(edited.is_error) << edited.text;
  EXPECT_EQ(read_file(root / "src/main.c"), "int limit = 20;\n");
  EXPECT_FALSE(stamps.find(root / "src/main.c").has_value());

  ToolOutput written = write_tool_call({{"file_path", "src/main.c"}, {"content", "x"}}, files, stamps);
  EXPECT_TRUE(written.is_error);
  EXPECT_EQ(written.text,
            "сначала прочитайте " + path("src/main.c") + " инструментом Read — менять файл, не видя его, нельзя");

  // After a Read the file's new time is recorded by the edit, so a Write goes through without another.
  seen("notes.txt", "a\n");
  ASSERT_FALSE(edit("notes.txt", "a", "b").is_error);
  EXPECT_TRUE(stamps.find(root / "notes.txt").has_value());
  EXPECT_FALSE(write_tool_call({{"file_path", "notes.txt"}, {"content", "c\n"}}, files, stamps).is_error);
}

}  // namespace edit_tool_test
