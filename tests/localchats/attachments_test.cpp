// Attachments: their names and types, the three commands that bring files in, and resolving a
// stored attachment back to its file.
#include "localchats/attachments.hpp"

#include "localchats/local_chats.hpp"
#include "support/account_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using Endpoint = testing::FakeService::Endpoint;

// The display name is the part after the last slash of either kind, without control characters, at
// most 200 characters long, and "файл" when nothing but white space is left. The stored name is
// made from it for the disk: at most 100 characters, with ":" and "?" replaced by "_", and "..."
// turned into "file".
TEST(AttachmentNames, DisplayAndStoredNames) {
  struct Case {
    std::string given, display, stored;
  };
  // Cutting keeps a short extension: 96 letters and ".txt" make up the 100.
  const std::string long_txt = std::string(146, 'a') + ".txt";          // 150 characters
  // An ending of 17 letters is too long to be kept as an extension, so this name of 108 characters
  // is simply cut at 100.
  const std::string very_long_ext = std::string(90, 'b') + "." + std::string(17, 'e');
  const Case cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd", "passwd"},
      {"C:\\Users\\a\\b.txt", "b.txt", "b.txt"},
      {"...", "...", "file"},
      {": ?", ": ?", "_ _"},
      {"", "файл", "файл"},
      {"  \t", "файл", "файл"},
      {"a\x01" "b\xc2\x85" "c", "abc", "abc"},
      {long_txt, long_txt, std::string(96, 'a') + ".txt"},
      {very_long_ext, very_long_ext, very_long_ext.substr(0, 100)},
      {std::string(250, 'x'), std::string(200, 'x'), std::string(100, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_display_name(c.given), c.display) << c.given;
    // The stored name is taken from the display name, not from the raw one, so the two steps are
    // checked as a chain.
    EXPECT_EQ(attachment_stored_name(attachment_display_name(c.given)), c.stored) << c.given;
  }
}

// A well-formed given type wins, in lower case and without its parameters. An empty, malformed or
// application/octet-stream one gives way to the name's extension, whatever its case. A leading dot
// alone, as in ".bashrc", is no extension.
TEST(AttachmentNames, MediaTypes) {
  struct Case {
    std::string given, name, type;
  };
  const Case cases[] = {
      {"", "report.pdf", "application/pdf"},
      {"application/octet-stream", "report.PDF", "application/pdf"},
      {"Text/Plain; charset=utf-8", "x.bin", "text/plain"},
      {"text/", "a.png", "image/png"},
      {"/plain", "a.md", "text/markdown"},
      {"text/pl ain", "noext", "application/octet-stream"},
      {"", ".bashrc", "application/octet-stream"},
      {"", "..", "application/octet-stream"},
      {"", "a.unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_media_type(c.given, c.name), c.type) << c.given << " " << c.name;
}

TEST(AttachmentPaths, ResolveOnlyInsideTheFolder) {
  TempDir dir;
  fs::path folder = dir.path() / "data/attachments";
  fs::create_directories(folder);
  write_file(folder / "id-a.txt", "a");
  write_file(dir.path() / "secret.txt", "s");
  // The link lies in the folder but its target does not, so a check of the written path alone
  // would let it through.
  fs::create_symlink(dir.path() / "secret.txt", folder / "id-link.txt");
  fs::create_directories(folder / "sub");
  fs::create_directories(dir.path() / "old/attachments");
  // Another file of the same name at the old place: the result must be the folder's own copy even
  // though the recorded path still exists.
  write_file(dir.path() / "old/attachments/id-a.txt", "old");

  using Resolved = Result<std::optional<fs::path>>;
  // The name "n" is what the error message quotes.
  auto resolve = [&](const fs::path& path) { return resolve_attachment_path(folder, {path.string(), "n", "", {}}); };
  // Both sides are canonical because the temporary folder may itself be reached through a link.
  // canonical throws for a missing path, so this is for existing files only.
  auto found = [](const fs::path& path) { return Resolved(fs::canonical(path)); };
  const Resolved gone = std::nullopt;
  const Resolved outside = std::unexpected(std::string("вложение «n» лежит вне папки вложений приложения"));
  EXPECT_EQ(resolve(folder / "id-a.txt"), found(folder / "id-a.txt"));
  EXPECT_EQ(resolve(dir.path() / "old/attachments/id-a.txt"), found(folder / "id-a.txt"));
  // A record made when the data lay elsewhere still works: a file directly under some
  // "attachments" folder is looked up by its name in the present one, and need not exist at the
  // old place.
  EXPECT_EQ(resolve(dir.path() / "elsewhere/attachments/id-a.txt"), found(folder / "id-a.txt"));
  // A missing file inside the folder is an empty result, not an error, so callers can tell a
  // deleted attachment from a forbidden path.
  EXPECT_EQ(resolve(folder / "gone.txt"), gone);
  EXPECT_EQ(resolve(dir.path() / "moved/attachments/gone.txt"), gone);
  EXPECT_EQ(resolve(folder / "id-link.txt"), outside);
  EXPECT_EQ(resolve(folder), outside);
  EXPECT_EQ(resolve(folder / "sub"), outside);
  EXPECT_EQ(resolve(dir.path() / "secret.txt"), outside);
  // The place is judged before existence: a missing file outside is refused rather than reported
  // as gone.
  EXPECT_EQ(resolve(dir.path() / "missing.txt"), outside);
  // Dots are resolved first. This path comes back into the folder, while the next one ends in its
  // parent.
  EXPECT_EQ(resolve(folder / "../attachments/gone.txt"), gone);
  EXPECT_EQ(resolve(folder / "sub/../../gone.txt"), outside);

  using Read = Result<std::optional<std::string>>;
  EXPECT_EQ(read_attachment_for_model(folder, {(folder / "id-a.txt").string(), "a", "", {}}), Read("a"));
  EXPECT_EQ(read_attachment_for_model(folder, {(folder / "gone").string(), "a", "", {}}), Read(std::nullopt));
}

class AttachmentCommands : public testing::AccountTest {
 protected:
  // Sends raw bytes with headers, as opposed to the JSON payload of call(). If no answer comes
  // within a minute the check fails and a failed answer is returned, so the caller can go on.
  desktop::Answer post(std::string bytes, std::map<std::string, std::string> headers) {
    auto answer = page().call_raw("local_attachment_save", desktop::RawBody{std::move(bytes), std::move(headers)})
                      .wait(std::chrono::seconds(60));
    EXPECT_TRUE(answer);
    return answer.value_or(desktop::Answer{false, "no answer"});
  }
  fs::path folder() const { return program->data_dir() / "attachments"; }

  // The stored file of an answer, checked against the record.
  void expect_stored(const desktop::Answer& answer, const std::string& name, const std::string& mime,
                     const std::string& bytes) {
    // An ASSERT leaves only this helper; the calling test continues after it.
    ASSERT_TRUE(answer.ok) << answer.value;
    fs::path path = answer.value.at("path").get<std::string>();
    EXPECT_EQ(path.parent_path(), folder());
    std::string file = path.filename().string();
    // The file is named by a 16-character id, a dash and the stored name, so more than 17
    // characters means that some name follows. The check also guards the index 16 below.
    ASSERT_GT(file.size(), 17u);
    EXPECT_TRUE(is_valid_id(file.substr(0, 16))) << file;
    EXPECT_EQ(file[16], '-');
    EXPECT_EQ(answer.value.at("name"), name);
    EXPECT_EQ(answer.value.at("mime"), mime);
    EXPECT_EQ(answer.value.at("size"), bytes.size());
    EXPECT_EQ(read_file(path), bytes);
  }
};

TEST_F(AttachmentCommands, PostedBytesAreStoredUnderTheirDecodedName) {
  start();
  auto answer = post("x", {{"x-name", "report.pdf"}});
  expect_stored(answer, "report.pdf", "application/pdf", "x");
  EXPECT_TRUE(answer.value.at("path").get<std::string>().ends_with("-report.pdf"));

  // The name and the type arrive percent-encoded, and the header's case does not matter.
  expect_stored(post("y", {{"X-Name", "%D0%BE%D1%82%D1%87%D1%91%D1%82.txt"}, {"x-mime", "text%2Fplain"}}), "отчёт.txt",
                "text/plain", "y");
  expect_stored(post("z", {{"x-name", ""}}), "файл", "application/octet-stream", "z");
  // A raw line break makes the whole name unusable instead of being dropped from it. The extension
  // is lost with it, hence the general type.
  expect_stored(post("z", {{"x-name", "bad\nname.txt"}}), "файл", "application/octet-stream", "z");

  auto json_body = call("local_attachment_save", {{"bytes", "x"}});
  EXPECT_EQ(json_body.value, "ожидались байты файла");
}

TEST_F(AttachmentCommands, PostedBytesUpTo50MB) {
  start();
  // The limit itself is allowed; one byte more is refused.
  std::string bytes(kAttachmentMaxBytes, 'a');
  auto answer = post(bytes, {{"x-name", "big.bin"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value.at("size"), kAttachmentMaxBytes);
  bytes.push_back('a');
  EXPECT_EQ(post(std::move(bytes), {{"x-name", "big.bin"}}).value, "файл больше 50 МБ");
}

TEST_F(AttachmentCommands, LocalPaths) {
  start();
  TempDir dir;
  write_file(dir.path() / "notes.MD", "# notes");
  expect_stored(call("local_attachment_from_path", {{"path", (dir.path() / "notes.MD").string()}}), "notes.MD",
                "text/markdown", "# notes");

  EXPECT_EQ(call("local_attachment_from_path", {{"path", (dir.path() / "none.txt").string()}}).value,
            "файл «none.txt» не найден");
  EXPECT_EQ(call("local_attachment_from_path", {{"path", dir.path().string()}}).value,
            "«" + dir.path().filename().string() + "» — это папка, а не файл");
  {
    // Writing one byte at the limit's offset makes a file one byte too long without writing the
    // rest. The block closes the stream, so the size is on disk before the call.
    std::ofstream big(dir.path() / "big.bin", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kAttachmentMaxBytes));
    big.put('x');
  }
  EXPECT_EQ(call("local_attachment_from_path", {{"path", (dir.path() / "big.bin").string()}}).value,
            "файл «big.bin» больше 50 МБ");
  auto remote = call("local_attachment_from_path", {{"path", "ssh://host/etc/hosts"}});
  EXPECT_FALSE(remote.ok);
}

TEST_F(AttachmentCommands, SiteFilesAreDownloadedByTheirId) {
  start(std::string(kStoredToken));
  service.set_answer(Endpoint::file, FakeAnswer{200, "site bytes", "application/octet-stream"});
  auto answer = call("local_attachment_from_site", {{"fileId", "abc_-1"}, {"name", "photo.JPG"}, {"mime", ""}});
  // Neither the empty mime nor the service's general type says anything, so the type comes from
  // the name's .JPG.
  expect_stored(answer, "photo.JPG", "image/jpeg", "site bytes");
  auto fetched = service.requests_to("/api/files/abc_-1");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].header("Cookie"), "qvx_session=" + std::string(kStoredToken));

  // 129 characters, a slash and an empty id each break the rule for file ids.
  for (const std::string& bad : {std::string(129, 'a'), std::string("a/b"), std::string()})
    EXPECT_EQ(call("local_attachment_from_site", {{"fileId", bad}, {"name", "n"}, {"mime", ""}}).value,
              "неверный id файла");
  service.set_answer(Endpoint::file, FakeAnswer::json(404, {{"error", "нет"}}));
  EXPECT_FALSE(call("local_attachment_from_site", {{"fileId", "gone"}, {"name", "n"}, {"mime", ""}}).ok);
}

}  // namespace
}  // namespace velmo
