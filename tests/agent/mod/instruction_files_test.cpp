// The project's instruction files: which folders are read, which files are taken (once, as UTF-8
// with "\n" line ends, only those nobody else can change) and the section they make within its
// budget.
#include "agent/mod/instruction_files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace instruction_files_test {
namespace {

using namespace velmo;
namespace fs = std::filesystem;
using velmo::testing::TempDir;
using velmo::testing::write_file;

constexpr const char* kHeading =
    "Инструкции проекта — файлы из папки проекта и папок выше. Соблюдай их: они главнее общих привычек, а у "
    "вложенной папки — главнее, чем у внешней.";

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(InstructionFolders, FromBelowTheHomeFolderOrTheRootDownToTheProject) {
  struct Case {
    fs::path root;
    std::vector<fs::path> folders;
  };
  const fs::path home = "/home/ann";
  for (const Case& c : std::initializer_list<Case>{
           {"/home/ann", {}},
           {"/home/ann/", {}},
           {"/", {}},
           {"/home/ann/a", {"/home/ann/a"}},
           {"/home/ann/a/b/", {"/home/ann/a", "/home/ann/a/b"}},
           {"/home/ann/a/./b/../c", {"/home/ann/a", "/home/ann/a/c"}},
           {"/tmp/x", {"/tmp", "/tmp/x"}},
           {"/home", {"/home"}},
       }) {
    EXPECT_EQ(instruction_folders(c.root, home), c.folders) << c.root;
  }
}

TEST(InstructionFiles, EachTextOnceOutermostFirstInTheNamesOrder) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path project = home / "a" / "b";
  write_file(home / "AGENTS.md", "из домашней папки");  // the home folder itself is never read
  write_file(home / "a" / "CLAUDE.local.md", "внешняя");
  write_file(home / "a" / "CLAUDE.md", "  \n\t ");
  write_file(project / "AGENTS.md", "\xEF\xBB\xBFвнутренняя\r\nвторая строка\r\n");
  fs::create_symlink("AGENTS.md", project / "CLAUDE.md");
  write_file(project / ".claude" / "CLAUDE.md", "не UTF-8: \xFF\xFE");
  write_file(project / "CLAUDE.local.md", "\n внешняя \n");  // the same text, trimmed, as an outer file
  // Files that others can change: writable by all, or (when the test may make one) another user's.
  write_file(home / "a" / "AGENTS.md", "правила для всех");
  ::chmod((home / "a" / "AGENTS.md").c_str(), 0666);
  if (::geteuid() == 0) {
    write_file(home / "a" / ".claude" / "CLAUDE.md", "правила другого");
    ASSERT_EQ(::chown((home / "a" / ".claude" / "CLAUDE.md").c_str(), 4242, 4242), 0);
  }

  const auto read = [](const fs::path& path, const fs::path& folder) {
    return read_own_instruction_file(path, folder);
  };
  const auto files = read_instruction_files(instruction_folders(project, home), read);
  EXPECT_EQ(files, (std::vector<InstructionFile>{{home / "a" / "CLAUDE.local.md", "внешняя"},
                                                 {project / "AGENTS.md", "внутренняя\nвторая строка\n"}}));

  EXPECT_EQ(local_project_instructions(home, home), std::nullopt);
  EXPECT_EQ(local_project_instructions(project, home),
            fmt::format("{}\n\n## {}\nвнешняя\n\n## {}\nвнутренняя\nвторая строка", kHeading,
                        (home / "a" / "CLAUDE.local.md").string(), (project / "AGENTS.md").string()));
}

// Links stay inside the folder the file was found in (the project, or the folder above it that
// holds the file) and never reach a secret; each file left out is named with where it leads.
TEST(InstructionFiles, LinksStayInsideTheirFolderAndAwayFromSecrets) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path above = home / "work";
  const fs::path project = above / "app";
  write_file(home / ".git-credentials", "https://user:TOKEN@example.com");
  write_file(home / ".ssh" / "CLAUDE.md", "PRIVATE KEY");
  write_file(above / "shared" / "rules.md", "общие правила");
  write_file(project / "docs" / "agents.md", "правила проекта");
  write_file(project / ".ssh" / "config", "Host secret");
  // The folder above: a link into its own subfolder is its file; a folder linked to the keys is not.
  fs::create_symlink("shared/rules.md", above / "CLAUDE.md");
  fs::create_directory_symlink("../.ssh", above / ".claude");
  // The project: a link to its own file, to a file of the folder above, a chain to a token, and a
  // link to a secret inside it.
  fs::create_symlink("docs/agents.md", project / "AGENTS.md");
  fs::create_symlink("../shared/rules.md", project / "CLAUDE.local.md");
  fs::create_symlink("../../.git-credentials", project / "token.md");
  fs::create_symlink("../token.md", project / "docs" / "CLAUDE.md");
  fs::create_directories(project / ".claude");
  fs::create_symlink("../docs/CLAUDE.md", project / ".claude" / "CLAUDE.md");
  fs::create_symlink(".ssh/config", project / "CLAUDE.md");

  std::vector<std::string> notes;
  const std::optional<std::string> section = local_project_instructions(project, home, &notes);
  const fs::path real = fs::canonical(dir.path());
  EXPECT_EQ(section, fmt::format("{}\n\n## {}\nобщие правила\n\n## {}\nправила проекта", kHeading,
                                 (above / "CLAUDE.md").string(), (project / "AGENTS.md").string()));
  const auto note = [](const fs::path& file, const fs::path& target, std::string_view why) {
    return fmt::format("Файл {} пропущен: ссылка ведёт {} ({})", file.string(), why, target.string());
  };
  EXPECT_EQ(notes, (std::vector<std::string>{
                       note(above / ".claude/CLAUDE.md", real / "home/.ssh/CLAUDE.md", "за пределы своей папки"),
                       note(project / "CLAUDE.md", real / "home/work/app/.ssh/config", "к файлу с секретами"),
                       note(project / ".claude/CLAUDE.md", real / "home/.git-credentials", "за пределы своей папки"),
                       note(project / "CLAUDE.local.md", real / "home/work/shared/rules.md", "за пределы своей папки"),
                   }));
}

TEST(InstructionSection, LongFilesAreCutAtALineEndWithinTheBudget) {
  // 50000 characters in 501 lines: 40000 characters end 5 characters into line 401.
  const std::string first = repeat("я", 94) + "\n" + repeat(repeat("я", 99) + "\n", 499) + "конец";
  // 30000 characters in 3000 lines; the budget left for it is 20005 characters.
  const std::string second = repeat(repeat("б", 9) + "\n", 3000);
  const std::vector<InstructionFile> files = {
      {"/p/AGENTS.md", first}, {"/p/CLAUDE.md", second}, {"/p/CLAUDE.local.md", "уже не влезет"}};

  const std::string first_piece = repeat("я", 94) + "\n" + repeat(repeat("я", 99) + "\n", 399);
  const std::string second_piece = repeat(repeat("б", 9) + "\n", 2000);
  const std::string expected = fmt::format(
      "{}\n\n## /p/AGENTS.md\n{}\n… (это начало файла: дальше ещё 101 строк — прочитай их сам: Read /p/AGENTS.md с "
      "offset 401)\n\n## /p/CLAUDE.md\n{}\n… (это начало файла: дальше ещё 1000 строк — прочитай их сам: Read "
      "/p/CLAUDE.md с offset 2001)\n\n## /p/CLAUDE.local.md\n(не поместился — прочитай его сам инструментом Read)",
      kHeading, first_piece.substr(0, first_piece.size() - 1), second_piece.substr(0, second_piece.size() - 1));
  EXPECT_EQ(instruction_section(files), expected);

  // A file within its limit is whole, without its trailing blanks; no file, no section.
  EXPECT_EQ(instruction_section({{"/p/AGENTS.md", "коротко \n\n"}}),
            fmt::format("{}\n\n## /p/AGENTS.md\nкоротко", kHeading));
  EXPECT_EQ(instruction_section({}), std::nullopt);
}

TEST(InstructionTrust, FilesOthersCanChangeAreSkipped) {
  const uid_t me = 1000;
  const gid_t mine = 1000;
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool others;
  };
  for (const Case& c : std::initializer_list<Case>{
           {me, mine, 0644, false},
           {me, mine, 0664, false},
           {0, 0, 0644, false},
           {me, 27, 0664, true},
           {me, 27, 0644, false},
           {me, mine, 0666, true},
           {0, 0, 0666, true},
           {1001, mine, 0644, true},
       }) {
    EXPECT_EQ(others_can_change(c.owner, c.group, c.mode, me, mine), c.others)
        << c.owner << " " << c.group << " " << std::oct << c.mode;
  }

  TempDir dir;
  const fs::path own = dir / "own.md";
  write_file(own, "свой");
  ::chmod(own.c_str(), 0664);
  EXPECT_EQ(read_own_instruction_file(own, dir.path()), "свой");
  const fs::path open = dir / "open.md";
  write_file(open, "общий");
  ::chmod(open.c_str(), 0666);
  EXPECT_EQ(read_own_instruction_file(open, dir.path()), std::nullopt);
  const fs::path pipe = dir / "pipe.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(read_own_instruction_file(pipe, dir.path()), std::nullopt);  // not waited on
  EXPECT_EQ(read_own_instruction_file(dir / "missing.md", dir.path()), std::nullopt);
  if (::geteuid() == 0) {
    const fs::path foreign = dir / "foreign.md";
    write_file(foreign, "чужой");
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_EQ(read_own_instruction_file(foreign, dir.path()), std::nullopt);
  }
}

}  // namespace
}  // namespace instruction_files_test
