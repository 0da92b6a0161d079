// Safe file names, names of downloads that replace nothing, the web views' download handler, and
// the file commands against the program's own start with a fake service.
#include "downloads/downloads.hpp"
#include "downloads/user_files.hpp"

#include "desktop/window.hpp"
#include "common/user_folders.hpp"
#include "localchats/local_chats.hpp"
#include "support/account_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <mutex>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using desktop::DownloadEvent;
using desktop::headless::FakeFileDialogs;
using desktop::headless::RecordingOpener;
using testing::FakeAnswer;
using testing::FakeService;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Separators, reserved signs and control characters each become one underscore, blanks at both
// ends and leading dots are dropped, and a name with nothing left becomes "файл". The order shows
// in "a/b:c.txt", which keeps its length as "a_b_c.txt", and in "  ..hidden ", where the dots go
// although blanks stand before them.
TEST(SanitizeFileName, MakesANameThatIsSafeToCreate) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"a/b:c.txt", "a_b_c.txt"},
      {"  ..hidden ", "hidden"},
      {"...", "файл"},
      {"", "файл"},
      {" \u3000 ", "файл"},
      {"..", "файл"},
      {"a\\b*c?d<e>f|g\"h", "a_b_c_d_e_f_g_h"},
      {"tab\there\nnew\u0085line\u007f", "tab_here_new_line_"},
      {"\u00a0отчёт за май.pdf\u2003", "отчёт за май.pdf"},
      {std::string(200, 'x'), std::string(180, 'x')},
      // 180 Cyrillic letters are 360 bytes; a Linux file name holds 255, and a letter stays whole.
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "ж";
         return s;
       }(),
       [] {
         // Each letter takes two bytes, so 127 of them make 254 bytes and one more would make 256,
         // over the 255 a name may hold. Here the byte limit cuts before the limit of 180
         // characters does.
         std::string s;
         for (int i = 0; i < 127; ++i) s += "ж";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.expected) << c.name;
}

// The last segment is found first, then decoded, then made safe. "a%2Fb%5Cc.txt" shows the order:
// it decodes to "a/b\c.txt" and ends as "a_b_c.txt", while decoding before the split would have
// lost the "a". A byte that is not UTF-8 turns into U+FFFD, and an address without a usable
// segment, such as blob: or data:, gives "файл".
TEST(DownloadFileName, IsTheUrlsLastSegmentDecoded) {
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://example.com/files/report.pdf?x=1#top", "report.pdf"},
      {"https://example.com/files/", "файл"},
      {"https://example.com", "файл"},
      {"https://example.com/report%20Q1.pdf", "report Q1.pdf"},
      {"https://example.com/a%2Fb%5Cc.txt", "a_b_c.txt"},
      {"https://example.com/%D0%BE%D1%82%D1%87%D1%91%D1%82", "отчёт"},
      {"https://example.com/bad%FF.bin", "bad\uFFFD.bin"},
      {"https://example.com/line%0Abreak%7F", "line_break_"},
      {"blob:https://example.com/5b1c-4d2e", "файл"},
      {"data:text/plain,hello", "файл"},
      {"not a url", "файл"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.url), c.expected) << c.url;
}

// The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (2).gz". The
// dot that opens ".env" does not start an extension, so the number follows the whole name.
TEST(ReserveFileName, TakesTheNextNumberAndReplacesNothing) {
  TempDir folder;
  struct Case {
    std::string name;
    std::string second;
  } cases[] = {{"report.pdf", "report (2).pdf"}, {"notes", "notes (2)"}, {".env", ".env (2)"},
               {"archive.tar.gz", "archive.tar (2).gz"}};
  for (const auto& c : cases) {
    // The file already there counts as the first, which is why numbering begins at 2.
    write_file(folder / c.name, "old");
    auto second = reserve_file_name(folder.path(), c.name);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, folder / c.second);
    EXPECT_EQ(read_file(folder / c.name), "old");
    EXPECT_TRUE(fs::exists(*second)) << "the name is taken at once";
  }
  // A link counts as taken, also one that leads nowhere: it is never followed.
  fs::create_symlink(folder / "elsewhere.pdf", folder / "report (3).pdf");
  // "report (2).pdf" was reserved in the loop above and the dangling link holds number 3, so 4 is
  // the first free one.
  EXPECT_EQ(reserve_file_name(folder.path(), "report.pdf"), folder / "report (4).pdf");
  // Creating a file through the link would have made its target appear here.
  EXPECT_FALSE(fs::exists(folder / "elsewhere.pdf"));
}

TEST(ReserveFileName, FailsWhenEveryNumberIsTakenOrTheFolderCannotHoldIt) {
  TempDir folder;
  write_file(folder / "a", "");
  // Together with the plain "a" this takes 9999 names. The search gives up after the last number,
  // and its error quotes that name.
  for (int n = 2; n <= 9999; ++n) write_file(folder / ("a (" + std::to_string(n) + ")"), "");
  auto full = reserve_file_name(folder.path(), "a");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "все имена до «a (9999)» заняты");

  write_file(folder / "file", "");
  // A regular file stands where the folder should be. The system's own message comes back, not the
  // one about taken names.
  auto not_a_folder = reserve_file_name(folder / "file", "x.pdf");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), std::error_code(ENOTDIR, std::generic_category()).message());
}

// Either sign is enough: "run.sh" counts by its name although its text has no "#!" line, and
// "notes.txt" counts by its "#!" line although its name is harmless. The same "notes.txt" holding
// "hello" does not count.
TEST(MayRunAsProgram, KnowsProgramsByNameAndFirstBytes) {
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // literal is split after \x7f because the E that follows is a hex digit and would be read as
  // part of the escape.
  const std::string elf("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00", 20);
  struct Case {
    std::string name;
    std::string bytes;
    bool runnable;
  } cases[] = {
      {"run.sh", "echo hi\n", true},
      {"notes.txt", "#!/bin/sh\necho hi\n", true},
      {"tool.py", "print(1)\n", true},
      {"tool", elf, true},
      {"app.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n", true},
      {"app.AppImage", elf, true},
      {"setup.exe", "MZ\x90", true},
      {"app.jar", "PK\x03\x04", true},
      {"report.pdf", "%PDF-1.4\n", false},
      {"notes.txt", "hello\n", false},
      {"picture.png", "\x89PNG\r\n\x1a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_run_as_program(c.name, c.bytes), c.runnable) << c.name;
}

// The program's start against a fake service, with the temporary folder and the user's folders
// of its own. GLib reads the user's folders once per process; every case runs in its own.
class DownloadsTest : public testing::AccountTest {
 protected:
  // Runs after the members below are set up, so both environment variables already point into
  // m_root, and before a test calls start(). The Downloads and Documents folders are named in the
  // configuration but not created; a test that needs one on disk makes it, or puts something else
  // in its place.
  DownloadsTest() {
    fs::create_directories(temp());
    fs::create_directories(m_root / "config");
    // The stream is a temporary, so the file is closed and complete at the end of this statement.
    std::ofstream(m_root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads().string() << "\"\nXDG_DOCUMENTS_DIR=\"" << documents().string()
        << "\"\n";
  }

  fs::path downloads() const { return m_root / "Загрузки"; }
  fs::path documents() const { return m_root / "Документы"; }
  fs::path temp() const { return m_root / "tmp"; }

  // Runs the download handler with a notice that is recorded.
  bool download(DownloadEvent& event) {
    // The handler takes the event by reference and writes its decision into it: tests read
    // destination and may_replace afterwards. For a request the returned bool says whether the
    // download may go on.
    return handle_download(app(), event, [this](const desktop::AppHandle&, std::string title, std::string body) {
      std::lock_guard lock(m_mutex);
      m_notices.push_back(title + " | " + body);
    });
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> notices() const {
    std::lock_guard lock(m_mutex);
    return m_notices;
  }
  // Counts the destinations kept between a download's request and its end. A request that is let
  // through with a reserved name adds one, and the finished event removes it.
  std::size_t in_progress() { return app().state<Downloads>().destinations.lock()->size(); }

  FakeFileDialogs& dialogs() const { return program->backend().dialogs(); }
  RecordingOpener& opener() const { return program->backend().opener(); }

  // Must stay declared before the two variables below, whose values are built from it. Members are
  // destroyed in reverse order, so the folder also outlives them.
  TempDir m_root;
  ScopedEnv m_config{"XDG_CONFIG_HOME", (m_root / "config").c_str()};
  ScopedEnv m_tmpdir{"TMPDIR", (m_root / "tmp").c_str()};

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_notices;
};

TEST_F(DownloadsTest, ADownloadNamedByItsUrlTakesAFreeNameInTheDownloadsFolder) {
  start();
  fs::create_directories(downloads());
  write_file(downloads() / "report.pdf", "first");

  // The page's proposed name is relative, so it is passed over and the URL's last segment names
  // the file. With "report.pdf" already there, that gives "report (2).pdf".
  DownloadEvent requested{.url = "http://127.0.0.1:9/files/report.pdf", .destination = "proposed-by-page.bin"};
  ASSERT_TRUE(download(requested));
  EXPECT_EQ(requested.destination, downloads() / "report (2).pdf");
  EXPECT_TRUE(requested.may_replace) << "the web view writes over the file reserved for it";
  EXPECT_EQ(in_progress(), 1u);

  // This event carries no path. The name in the notice therefore has to come from the destination
  // kept since the request, and the url is what ties the two together.
  DownloadEvent finished{.kind = DownloadEvent::Kind::finished, .url = requested.url, .success = true};
  EXPECT_TRUE(download(finished));
  EXPECT_EQ(in_progress(), 0u);
  EXPECT_EQ(notices(), std::vector<std::string>{"Файл сохранён | «report (2).pdf» — в папке «Загрузки»"});
  EXPECT_EQ(read_file(downloads() / "report.pdf"), "first");
}

TEST_F(DownloadsTest, AnAbsoluteDestinationStaysAndItsEndIsAnnounced) {
  start();
  fs::path chosen = m_root / "elsewhere" / "data.bin";
  // An absolute destination is taken as a place already chosen: no numbered name is looked for,
  // and leave to replace a file is not given.
  DownloadEvent requested{.url = "http://127.0.0.1:9/data.bin", .destination = chosen};
  ASSERT_TRUE(download(requested));
  EXPECT_EQ(requested.destination, chosen);
  EXPECT_FALSE(requested.may_replace);

  DownloadEvent finished{.kind = DownloadEvent::Kind::finished, .url = requested.url, .path = chosen, .success = true};
  download(finished);
  // No request came before this one and it has no path, so the notice falls back to the name made
  // from the address, which for blob: is "файл".
  DownloadEvent failed{.kind = DownloadEvent::Kind::finished, .url = "blob:http://127.0.0.1:9/1d2c", .success = false};
  download(failed);
  EXPECT_EQ(notices(), (std::vector<std::string>{
                           "Файл сохранён | «data.bin» — в папке " + (m_root / "elsewhere").string(),
                           "Файл не скачан | «файл»: попробуйте ещё раз",
                       }));
}

TEST_F(DownloadsTest, ADownloadWithoutAFreeNameIsRefused) {
  start();
  // A file in the folder's place means no name can be reserved there. The request must then be
  // refused, leave no kept destination behind and still tell the user.
  write_file(downloads(), "a file where the folder should be");
  DownloadEvent requested{.url = "http://127.0.0.1:9/report.pdf"};
  EXPECT_FALSE(download(requested));
  EXPECT_EQ(in_progress(), 0u);
  EXPECT_EQ(notices(), std::vector<std::string>{"Файл не скачан | «report.pdf»: попробуйте ещё раз"});
}

TEST_F(DownloadsTest, WithoutADownloadsFolderDownloadsGoToTheTemporaryFolder) {
  // Empties the configuration the constructor wrote, so no Downloads folder is named. This has to
  // come before start(), as the folders are read once per process.
  std::ofstream(m_root / "config" / "user-dirs.dirs", std::ios::trunc) << "\n";
  start();
  DownloadEvent requested{.url = "http://127.0.0.1:9/report.pdf"};
  ASSERT_TRUE(download(requested));
  EXPECT_EQ(requested.destination, temp() / "report.pdf");
}

// Without ~/Downloads the desktop names the home folder itself as the Downloads folder: downloads
// then go to a folder made inside it, and a page never makes a dot-file there.
TEST_F(DownloadsTest, ADownloadsFolderThatIsTheHomeFolderGetsAFolderInsideAndNoDotFiles) {
  // Names the home folder itself, with a trailing slash, so the comparison with the home folder
  // has to hold in spite of the slash.
  std::ofstream(m_root / "config" / "user-dirs.dirs", std::ios::trunc) << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  start();
  // The program's start has a home folder of its own.
  const fs::path home = std::getenv("HOME");
  // The user's own dot-file, which has the same name as the first download's last segment and must
  // come through unchanged.
  write_file(home / ".profile", "the user's own");
  // ".profile" loses its leading dot. "..%2F.bashrc" decodes to "../.bashrc", loses the two
  // leading dots and has its slash replaced, which gives "_.bashrc": the dot that remains is no
  // longer first, so the file is not hidden.
  const struct {
    std::string url;
    std::string name;
  } cases[] = {{"http://127.0.0.1:9/files/.profile", "profile"}, {"http://127.0.0.1:9/..%2F.bashrc", "_.bashrc"}};
  for (const auto& c : cases) {
    DownloadEvent requested{.url = c.url, .destination = "suggested.bin"};
    ASSERT_TRUE(download(requested)) << c.url;
    EXPECT_EQ(requested.destination, home / "Downloads" / c.name) << c.url;
    DownloadEvent finished{.kind = DownloadEvent::Kind::finished, .url = c.url, .success = true};
    download(finished);
  }
  // The notice calls the folder inside home "Загрузки" as well, although its name on disk is
  // "Downloads".
  EXPECT_EQ(notices(), (std::vector<std::string>{"Файл сохранён | «profile» — в папке «Загрузки»",
                                                 "Файл сохранён | «_.bashrc» — в папке «Загрузки»"}));
  // Searches the home folder and everything below it, so a dot-file inside the new Downloads
  // folder would be found too. The one written above is the only one allowed.
  std::vector<std::string> dot_files;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.path().filename().string().starts_with('.')) dot_files.push_back(entry.path().string());
  }
  EXPECT_EQ(dot_files, std::vector<std::string>{(home / ".profile").string()});
  EXPECT_EQ(read_file(home / ".profile"), "the user's own");
}

TEST_F(DownloadsTest, PanelsAnswerThePathsChosenOrTheirCancel) {
  start();
  // The fake panel hands out one prepared answer per call. With none left it acts as cancelled, so
  // the second call of each pair shows the cancel: an empty array for files, null for a folder.
  dialogs().push_files({"/home/u/a.txt", "/home/u/b c.png"});
  EXPECT_EQ(reply("pick_files"), (nlohmann::json{{"ok", true}, {"value", {"/home/u/a.txt", "/home/u/b c.png"}}}));
  EXPECT_EQ(reply("pick_files"), (nlohmann::json{{"ok", true}, {"value", nlohmann::json::array()}}));
  dialogs().push_path("/home/u/project");
  EXPECT_EQ(reply("pick_folder"), (nlohmann::json{{"ok", true}, {"value", "/home/u/project"}}));
  EXPECT_EQ(reply("pick_folder"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));

  auto requests = dialogs().requests();
  // Cancelled panels are recorded as well. Entries 0 and 1 are the file panels, 2 and 3 the folder
  // panels.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(std::get<desktop::OpenFilesDialog>(requests[0]),
            (desktop::OpenFilesDialog{.title = "Прикрепить файлы", .multiple = true}));
  // No chat has a folder yet: the panel opens on the home folder, not on its own "Recent" list.
  EXPECT_EQ(std::get<desktop::FolderDialog>(requests[2]),
            (desktop::FolderDialog{.title = "Папка проекта", .start_folder = home_folder()}));

  // A panel that cannot be shown is an error with its own text, which keeps it apart from a
  // cancel.
  dialogs().fail_with("the panel cannot be shown");
  EXPECT_EQ(reply("pick_files"), (nlohmann::json{{"ok", false}, {"error", "the panel cannot be shown"}}));
}

TEST_F(DownloadsTest, TheProjectPanelOpensOnTheChatsFolderElseTheLatestProject) {
  start();
  const fs::path older = m_root / "older";
  const fs::path latest = m_root / "latest";
  const fs::path chosen = m_root / "chosen";
  for (const auto& folder : {older, latest, chosen}) fs::create_directories(folder);
  // An ASSERT in here leaves only the lambda, not the test; it is allowed because the lambda
  // returns nothing.
  auto save = [&](std::string id, std::int64_t updated, std::optional<std::string> cwd) {
    LocalChat chat;
    chat.meta.id = std::move(id);
    chat.meta.updatedAt = updated;
    chat.meta.cwd = std::move(cwd);
    ASSERT_TRUE(save_local_chat(app().state<LocalChats>(), chat));
  };
  // The three newest chats cannot supply a folder: at 300 it is gone, at 400 there is none, at 500
  // it is on another host. Of the two left, the chat at 200 beats the one at 100, so "latest" is
  // the fallback.
  save("c-older", 100, older.string());
  save("c-latest", 200, latest.string());
  save("c-gone", 300, (m_root / "removed").string());  // a newer chat whose folder is gone
  save("c-none", 400, std::nullopt);
  save("c-remote", 500, "ssh://host/srv/app");

  // A start folder is used when it is an absolute path to an existing folder. A missing, relative
  // or non-folder start is no error; the panel then opens on the latest project as if none had
  // been given.
  struct Case {
    nlohmann::json args;
    fs::path opens_on;
  } cases[] = {
      {{{"start", chosen.string()}}, chosen},
      {nlohmann::json::object(), latest},
      {{{"start", (m_root / "missing").string()}}, latest},
      {{{"start", "relative/folder"}}, latest},
      {{{"start", (m_root / "config" / "user-dirs.dirs").string()}}, latest},  // a file, not a folder
  };
  for (const auto& c : cases) {
    // No path is prepared, so each call ends as a cancel with null; what matters is the request it
    // recorded, which is the last one.
    EXPECT_EQ(reply("pick_folder", c.args), (nlohmann::json{{"ok", true}, {"value", nullptr}})) << c.args;
    EXPECT_EQ(std::get<desktop::FolderDialog>(dialogs().requests().back()),
              (desktop::FolderDialog{.title = "Папка проекта", .start_folder = c.opens_on}))
        << c.args;
  }
}

TEST_F(DownloadsTest, SaveFileAsksFirstAndFetchesOnlyWhenAPlaceWasChosen) {
  start(std::string(kStoredToken));
  // No place is prepared, so the panel is cancelled. The proposed name has already been made safe
  // by then: the colon in "отчёт: май.pdf" became an underscore.
  EXPECT_EQ(reply("save_file", {{"url", "/f/x"}, {"name", "отчёт: май.pdf"}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(service.requests_to("/f/x").empty()) << "a cancelled panel fetches nothing";
  EXPECT_EQ(std::get<desktop::SaveDialog>(dialogs().requests().at(0)),
            (desktop::SaveDialog{.title = "Сохранить файл", .file_name = "отчёт_ май.pdf", .start_folder = downloads()}));

  service.set_answer(FakeService::Endpoint::file, {200, "%PDF-1.4 bytes", "application/pdf"});
  fs::path target = m_root / "saved.pdf";
  // The chosen file already exists and is replaced. Unlike a download into the Downloads folder, a
  // place picked in the panel gets no number.
  write_file(target, "older");
  dialogs().push_path(target);
  EXPECT_EQ(reply("save_file", {{"url", "/f/x"}, {"name", "x.pdf"}}),
            (nlohmann::json{{"ok", true}, {"value", target.string()}}));
  EXPECT_EQ(read_file(target), "%PDF-1.4 bytes");

  // The service's 404 reaches the page as a message that the file was deleted, not as an empty
  // file reported as saved.
  service.set_answer(FakeService::Endpoint::file, {404, "", "text/plain"});
  dialogs().push_path(m_root / "gone.pdf");
  EXPECT_EQ(reply("save_file", {{"url", "/f/x"}, {"name", "x.pdf"}}),
            (nlohmann::json{{"ok", false}, {"error", "файл удалён"}}));

  // The fetch succeeds this time, so the failure can only come from writing: the parent of the
  // chosen path is a regular file.
  service.set_answer(FakeService::Endpoint::file, {200, "bytes", "application/pdf"});
  dialogs().push_path(m_root / "no-such-folder" / "x.pdf");
  write_file(m_root / "no-such-folder", "a file, not a folder");
  auto unwritable = reply("save_file", {{"url", "/f/x"}, {"name", "x.pdf"}});
  EXPECT_EQ(unwritable["ok"], false);
  // Only the fixed beginning is compared, since the reason after the colon is not this test's
  // concern.
  EXPECT_TRUE(unwritable["error"].get<std::string>().starts_with("не удалось записать файл: ")) << unwritable;
}

TEST_F(DownloadsTest, SaveTextWritesTheChatAsMarkdown) {
  start();
  fs::path target = m_root / "chat.md";
  dialogs().push_path(target);
  EXPECT_EQ(reply("save_text", {{"name", "Чат/1.md"}, {"text", "# Чат\n\nпривет\n"}}),
            (nlohmann::json{{"ok", true}, {"value", target.string()}}));
  EXPECT_EQ(read_file(target), "# Чат\n\nпривет\n");
  // Unlike save_file, this panel opens on the Documents folder and offers a Markdown filter. The
  // slash in the proposed name becomes an underscore, but the path chosen in the panel is used as
  // it is.
  EXPECT_EQ(std::get<desktop::SaveDialog>(dialogs().requests().at(0)),
            (desktop::SaveDialog{.title = "Сохранить чат",
                                 .file_name = "Чат_1.md",
                                 .start_folder = documents(),
                                 .filters = {{"Markdown", {"md"}}}}));
  EXPECT_EQ(reply("save_text", {{"name", "x"}, {"text", "y"}}), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
}

// The mask drops the file type and keeps the permission bits with the set-id and sticky bits. The
// struct starts zeroed, so a failed stat is recorded and gives 0 instead of leftover memory.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(DownloadsTest, OpenFileOpensADocumentButOnlyShowsAProgram) {
  start(std::string(kStoredToken));

  service.set_answer(FakeService::Endpoint::file, {200, "%PDF-1.4 bytes", "application/pdf"});
  EXPECT_EQ(reply("open_file", {{"url", "/f/doc"}, {"name", "../отчёт.pdf"}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(opener().calls().size(), 1u);
  // The folder's full name is not known beforehand, so it is taken from the path the opener was
  // given.
  fs::path folder = fs::path(opener().calls().front().target).parent_path();
  EXPECT_EQ(folder.parent_path(), temp());
  EXPECT_TRUE(folder.filename().string().starts_with("velmo-files-")) << folder;
  // "../отчёт.pdf" lost its leading dots and its slash became an underscore, so the name cannot
  // lead out of the folder.
  EXPECT_EQ(read_file(folder / "_отчёт.pdf"), "%PDF-1.4 bytes");
  // Only the owner may list, enter or change the folder that holds the fetched files.
  EXPECT_EQ(mode_of(folder), 0700u);

  // An older file of that name, executable, is replaced by one that is not.
  write_file(folder / "run.sh", "old");
  ::chmod((folder / "run.sh").c_str(), 0755);
  service.set_answer(FakeService::Endpoint::file, {200, "#!/bin/sh\necho hi\n", "application/x-sh"});
  EXPECT_EQ(reply("open_file", {{"url", "/f/script"}, {"name", "run.sh"}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(read_file(folder / "run.sh"), "#!/bin/sh\necho hi\n");
  // No execute bit may be left for anyone. Writing into the old file would have kept its 0755, so
  // this also shows that the file was made anew.
  EXPECT_EQ(mode_of(folder / "run.sh") & 0111, 0u);

  // The document is opened by path, while the script is only revealed in its folder and so never
  // started.
  EXPECT_EQ(opener().calls(), (std::vector<RecordingOpener::Call>{
                                  {RecordingOpener::Call::Kind::path, (folder / "_отчёт.pdf").string()},
                                  {RecordingOpener::Call::Kind::reveal, (folder / "run.sh").string()},
                              }));

  opener().fail_with("no program for this type");
  EXPECT_EQ(reply("open_file", {{"url", "/f/doc"}, {"name", "x.pdf"}}),
            (nlohmann::json{{"ok", false}, {"error", "no program for this type"}}));
  // The path is the same as the good one above, but an address on another host is not a link to
  // the site's files.
  EXPECT_EQ(reply("open_file", {{"url", "https://elsewhere.example/f/doc"}, {"name", "x.pdf"}}),
            (nlohmann::json{{"ok", false}, {"error", "это не ссылка на файл сайта"}}));
}

// The page's address of a local file, as it shows attachments.
std::string asset_address(const fs::path& path, std::string_view prefix = "asset://localhost/") {
  std::string out(prefix);
  // The bytes are read as unsigned because isalnum is undefined for negative values, which the
  // bytes of Cyrillic letters would be in a signed char. Slashes are encoded too: "/tmp/a" becomes
  // "%2Ftmp%2Fa", so the whole path is a single segment of the address.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST_F(DownloadsTest, OpenFileOpensAChatAttachmentByItsAssetAddressAndOnlyFromItsFolder) {
  start(std::string(kStoredToken));
  const fs::path folder = app().state<LocalChats>().attachments_dir;
  fs::create_directories(folder);
  write_file(folder / "a1-заметки.txt", "строки заметок");
  write_file(folder / "a2-run.sh", "#!/bin/sh\necho hi\n");
  write_file(m_root / "secret.txt", "not an attachment");
  // The link's own path is inside the attachments folder but its target is outside; it is used
  // among the refused cases below.
  fs::create_symlink(m_root / "secret.txt", folder / "a3-link.txt");

  EXPECT_EQ(reply("open_file", {{"url", asset_address(folder / "a1-заметки.txt")}, {"name", "заметки.txt"}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // The second form of the address, with the host asset.localhost, must be understood like the
  // first.
  EXPECT_EQ(reply("open_file", {{"url", asset_address(folder / "a2-run.sh", "http://asset.localhost/")}, {"name", "run.sh"}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(opener().calls().size(), 2u);
  // The opener is given a copy under the name the page sent, "заметки.txt", not the stored
  // "a1-заметки.txt". A program that changes the opened file therefore does not change the
  // attachment.
  fs::path copies = fs::path(opener().calls().front().target).parent_path();
  EXPECT_EQ(read_file(copies / "заметки.txt"), "строки заметок");
  EXPECT_EQ(opener().calls(), (std::vector<RecordingOpener::Call>{
                                  {RecordingOpener::Call::Kind::path, (copies / "заметки.txt").string()},
                                  {RecordingOpener::Call::Kind::reveal, (copies / "run.sh").string()},
                              }));

  const std::string outside = "вложение «x.txt» лежит вне папки вложений приложения";
  // What counts is where the path really leads, so parent steps and the link are refused along
  // with the plain outside path, and a relative path counts as outside too. A file missing from
  // the right folder gets the not-found text instead. The messages quote the page's name, "x.txt",
  // and do not reveal the path.
  struct Case {
    std::string url;
    std::string error;
  } refused[] = {
      {asset_address(m_root / "secret.txt"), outside},
      {asset_address(folder / ".." / ".." / "secret.txt"), outside},
      {asset_address(folder / "a3-link.txt"), outside},
      {"asset://localhost/relative.txt", outside},
      {asset_address(folder / "a9-gone.txt"), "файл «x.txt» не найден"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(reply("open_file", {{"url", c.url}, {"name", "x.txt"}}), (nlohmann::json{{"ok", false}, {"error", c.error}}))
        << c.url;
  }
  // The count is still that of the two good calls: no refused address reached the opener.
  EXPECT_EQ(opener().calls().size(), 2u);
}

TEST_F(DownloadsTest, OpenFileLeavesAFilesFolderOfOthersAlone) {
  start(std::string(kStoredToken));
  fs::create_directories(m_root / "theirs");
  fs::create_directories(temp());
  // Takes the plain name "velmo-files" in the temporary folder before the program can, as a link
  // to a folder that is not its own. The command must still succeed, but with a folder elsewhere.
  fs::create_directory_symlink(m_root / "theirs", temp() / "velmo-files");
  service.set_answer(FakeService::Endpoint::file, {200, "%PDF-1.4 bytes", "application/pdf"});
  EXPECT_EQ(reply("open_file", {{"url", "/f/doc"}, {"name", "x.pdf"}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // A file here would mean the link had been followed.
  EXPECT_TRUE(fs::is_empty(m_root / "theirs"));
  ASSERT_EQ(opener().calls().size(), 1u);
  EXPECT_NE(fs::path(opener().calls().front().target).parent_path(), temp() / "velmo-files");
}

}  // namespace
}  // namespace velmo
