// The rule for files someone else may have linked: read inside their folder, never a secret,
// whatever chain of links leads there.
#include "storage/linked_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace linked_file_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// A project beside an outside folder and a home folder with a key, all in one temporary folder.
class LinkedFile : public ::testing::Test {
 protected:
  // The relative links in the cases count on these folders being siblings: from project,
  // "../outside/notes.md" reaches outside/notes.md.
  void SetUp() override {
    write_file(project() / "CLAUDE.md", "проект");
    write_file(project() / "docs/guide.md", "гид");
    write_file(outside() / "notes.md", "снаружи");
    write_file(home() / ".ssh/id_rsa", "KEY");
    write_file(home() / ".git-credentials", "TOKEN");
  }

  fs::path project() const { return m_dir / "project"; }
  fs::path outside() const { return m_dir / "outside"; }
  fs::path home() const { return m_dir / "home"; }
  fs::path real(const fs::path& path) const { return fs::canonical(path); }

  TempDir m_dir;
};

// One row of the table. With `refused` set, the read must fail with that kind and `target`;
// otherwise it must succeed, and empty `bytes` then means that there was no file to read.
struct Case {
  const char* name;
  // Called only when the row's turn comes; it makes the links the row needs and may return a path
  // that passes through a linked folder.
  std::function<fs::path(const fs::path& project)> make;  // gives the file to read
  bool bounded;                                           // read inside the project, else user's rule
  std::optional<std::string> bytes;                       // the text read
  std::optional<LinkRefusalKind> refused;
  // A row that sets `refused` must set this too, since it is appended to the base path without a
  // null check.
  const char* target = nullptr;  // where the refusal says it leads, below the temporary folder
};

TEST_F(LinkedFile, ReadsOnlyWhatStaysInsideAndIsNoSecret) {
  // Refusals are expected to name the resolved target, so the expected paths start from the
  // canonical folder.
  const fs::path base = real(m_dir.path());
  // Gives back the link's own path, so a row can read it directly or append a name below it. A
  // relative `to` is resolved from the link's folder: .claude/CLAUDE.md with "../docs/guide.md"
  // leads to project/docs/guide.md.
  const auto link = [](const fs::path& at, const fs::path& to) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
    return at;
  };
  const std::vector<Case> cases = {
      {"plain", [](const fs::path& p) { return p / "CLAUDE.md"; }, true, "проект", std::nullopt},
      {"link to a file beside it", [&](const fs::path& p) { return link(p / "AGENTS.md", "CLAUDE.md"); }, true,
       "проект", std::nullopt},
      {"link into a folder inside",
       [&](const fs::path& p) { return link(p / ".claude/CLAUDE.md", "../docs/guide.md"); }, true, "гид", std::nullopt},
      {"link out of the project", [&](const fs::path& p) { return link(p / "out.md", "../outside/notes.md"); }, true,
       std::nullopt, LinkRefusalKind::outside, "outside/notes.md"},
      {"link to a secret", [&](const fs::path& p) { return link(p / "key.md", "../home/.ssh/id_rsa"); }, true,
       std::nullopt, LinkRefusalKind::outside, "home/.ssh/id_rsa"},
      {"chain that ends outside",
       [&](const fs::path& p) {
         // The first hop, first.md to second.md, stays inside the project; only following the
         // chain to its end shows that it leaves.
         link(p / "second.md", "../home/.git-credentials");
         return link(p / "first.md", "second.md");
       },
       true, std::nullopt, LinkRefusalKind::outside, "home/.git-credentials"},
      {"folder linked out", [&](const fs::path& p) { return link(p / "ext", "../outside") / "notes.md"; }, true,
       std::nullopt, LinkRefusalKind::outside, "outside/notes.md"},
      {"secret inside the project",
       [&](const fs::path& p) {
         // The target is within the bound, so only the check for secrets can refuse it. A bounded
         // link to a key outside the project is expected as `outside` instead.
         write_file(p / ".ssh/id_ed25519", "KEY");
         return link(p / "SKILL.md", ".ssh/id_ed25519");
       },
       true, std::nullopt, LinkRefusalKind::secret, "project/.ssh/id_ed25519"},
      {"link leading nowhere", [&](const fs::path& p) { return link(p / "gone.md", "missing.md"); }, true, std::nullopt,
       std::nullopt},
      {"missing", [](const fs::path& p) { return p / "none.md"; }, true, std::nullopt, std::nullopt},
      // The user's own folders: a link anywhere is read, but never into a secret.
      {"user's link out", [&](const fs::path& p) { return link(p / "user.md", "../outside/notes.md"); }, false,
       "снаружи", std::nullopt},
      {"user's link to a key", [&](const fs::path& p) { return link(p / "user-key.md", "../home/.ssh/id_rsa"); }, false,
       std::nullopt, LinkRefusalKind::secret, "home/.ssh/id_rsa"},
      {"user's link into a secret folder",
       [&](const fs::path& p) { return link(p / "ssh", "../home/.ssh") / "id_rsa"; }, false, std::nullopt,
       LinkRefusalKind::secret, "home/.ssh/id_rsa"},
      {"user's history",
       [&](const fs::path& p) {
         write_file(p / "../home/.bash_history", "export TOKEN=x");
         return link(p / "history.md", "../home/.bash_history");
       },
       false, std::nullopt, LinkRefusalKind::secret, "home/.bash_history"},
  };
  // All rows share one project folder, so each link needs a name of its own: create_symlink throws
  // when the name is taken.
  for (const Case& c : cases) {
    const fs::path file = c.make(project());
    // Without a folder there is no bound to leave: the same "../outside/notes.md" is refused for
    // out.md and read for user.md.
    const std::optional<fs::path> folder = c.bounded ? std::optional(project()) : std::nullopt;
    const LinkedRead read = read_linked_file(file, folder, 1024);
    if (c.refused) {
      ASSERT_TRUE(read.refusal) << c.name;
      // The refusal keeps the path as it was asked for, unresolved: for the linked folder,
      // project/ext/notes.md as the file and outside/notes.md as the target.
      EXPECT_EQ(*read.refusal, (LinkRefusal{file, base / c.target, *c.refused})) << c.name;
      ASSERT_FALSE(read.bytes) << c.name;
      EXPECT_EQ(read.bytes.error(), make_error_code(*c.refused)) << c.name;
      continue;
    }
    EXPECT_FALSE(read.refusal) << c.name;
    // A missing file or a dangling link is no error: the result holds an empty optional, which the
    // next check compares with the row's empty `bytes`.
    ASSERT_TRUE(read.bytes) << c.name << ": " << read.bytes.error().message();
    EXPECT_EQ(*read.bytes, c.bytes) << c.name;
  }
}

// The bound itself is a link here. The file resolves to project/CLAUDE.md, which does not lie
// below the alias as written, so comparing it with an unresolved bound would refuse the project's
// own file.
TEST_F(LinkedFile, AProjectReachedThroughALinkReadsItsOwnFiles) {
  const fs::path alias = m_dir / "alias";
  fs::create_directory_symlink(project(), alias);
  const LinkedRead read = read_linked_file(alias / "CLAUDE.md", alias, 1024);
  ASSERT_TRUE(read.bytes);
  EXPECT_EQ(*read.bytes, std::optional<std::string>("проект"));
}

TEST_F(LinkedFile, OnlyRegularFilesWithinTheCap) {
  // Opening a pipe for reading normally blocks until a writer comes, and this one has none, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((project() / "pipe.md").c_str(), 0600), 0);
  fs::create_directories(project() / "folder.md");
  // Twice the cap of 1024 bytes passed below; the read must fail as a whole, not return the first
  // 1024 bytes.
  write_file(project() / "big.md", std::string(2048, 'x'));
  EXPECT_EQ(read_linked_file(project() / "pipe.md", project(), 1024).bytes.error(),
            make_error_code(StoredFileError::not_regular_file));
  // A folder is reported with the system's own EISDIR, unlike the pipe, which gets the storage
  // code's error.
  EXPECT_EQ(read_linked_file(project() / "folder.md", project(), 1024).bytes.error(),
            std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(read_linked_file(project() / "big.md", project(), 1024).bytes.error(),
            make_error_code(StoredFileError::too_large));
}

TEST(LinkRefusalNote, NamesTheFileAndWhereItLeads) {
  // The paths are not created here: the note is expected from the refusal's fields alone, with
  // wording that depends on the kind.
  EXPECT_EQ(link_refusal_note({"/p/CLAUDE.md", "/h/.git-credentials", LinkRefusalKind::outside}),
            "Файл /p/CLAUDE.md пропущен: ссылка ведёт за пределы своей папки "
            "(/h/.git-credentials)");
  EXPECT_EQ(link_refusal_note({"/p/SKILL.md", "/h/.ssh/id_rsa", LinkRefusalKind::secret}),
            "Файл /p/SKILL.md пропущен: ссылка ведёт к файлу с секретами "
            "(/h/.ssh/id_rsa)");
}

}  // namespace
}  // namespace linked_file_test
