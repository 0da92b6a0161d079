/*
 * Checks files going to the site and coming from it. Uploads are started by the page, either as a
 * list of paths or as raw bytes whose name and type travel in headers, and each file is sent as a
 * multipart request of its own. Downloads are called directly and accept only links to the site's
 * file paths. The two differ in how they treat the login: an upload needs one and drops it on a
 * 401, while a download works without one and leaves it in place.
 */
#include "api/site_files.hpp"

#include "support/account_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace velmo {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using Endpoint = testing::FakeService::Endpoint;

class SiteFilesTest : public testing::AccountTest {
 protected:
  desktop::Answer upload_raw(std::string bytes, std::map<std::string, std::string> headers) {
    auto answer = page().call_raw("upload_data", desktop::RawBody{std::move(bytes), std::move(headers)})
                      .wait(std::chrono::seconds(30));
    EXPECT_TRUE(answer);
    return answer.value_or(desktop::Answer{false, "no answer"});
  }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    auto path = m_dir.path() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  Result<std::string> fetch(std::string_view link) { return fetch_site_file(app().state<Api>(), app(), link); }

  testing::TempDir m_dir;
};

TEST_F(SiteFilesTest, UploadFilesSendsEachFileAsOnePart) {
  start(std::string(kStoredToken));
  // The name must arrive as it is, Cyrillic and capitals included, while the type is found from
  // .PDF regardless of case. The second file has no extension and falls back to
  // application/octet-stream.
  auto report = write_file("Отчёт.PDF", "%PDF-1.4 bytes");
  auto notes = write_file("notes", "plain");
  auto answer = call("upload_files", {{"paths", {report.string(), notes.string()}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The fake site gives each upload the same id, so two equal entries mean one answer per path.
  EXPECT_EQ(answer.value, (json::array({{{"id", "file-1"}}, {{"id", "file-1"}}})));
  auto uploads = service.requests_to("/api/files");
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  const auto& part = uploads[0].parts[0];
  EXPECT_EQ(part.name, "file");
  EXPECT_EQ(part.file_name, "Отчёт.PDF");
  EXPECT_EQ(part.content_type, "application/pdf");
  EXPECT_EQ(part.content, "%PDF-1.4 bytes");
  EXPECT_EQ(uploads[1].parts.at(0).content_type, "application/octet-stream");
  EXPECT_EQ(uploads[0].header("Cookie"), "qvx_session=" + std::string(kStoredToken));
  EXPECT_EQ(uploads[0].header("Origin"), service.site());

  // An empty list is a success with an empty result and sends nothing: the count below is still 2.
  EXPECT_EQ(call("upload_files", {{"paths", json::array()}}).value, json::array());
  EXPECT_EQ(service.requests_to("/api/files").size(), 2u);
}

TEST_F(SiteFilesTest, UploadFilesStopsAtTheFirstFailure) {
  start(std::string(kStoredToken));
  auto folder = m_dir.path() / "folder";
  std::filesystem::create_directory(folder);
  // The folder comes first, so a.txt must never be sent.
  auto answer = call("upload_files", {{"paths", {folder.string(), write_file("a.txt", "a").string()}}});
  EXPECT_EQ(answer.value, "«" + folder.string() + "» — это папка, а не файл");
  EXPECT_TRUE(service.requests_to("/api/files").empty());

  auto missing = (m_dir.path() / "missing.txt").string();
  // Here the good file comes first. It has already been uploaded when the missing one is met, so
  // the paths are taken in order and not all checked beforehand.
  answer = call("upload_files", {{"paths", {write_file("b.txt", "b").string(), missing}}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("«" + missing + "»: ")) << answer.value;
  EXPECT_EQ(service.requests_to("/api/files").size(), 1u);
}

// A site whose upload handler holds the request once its head is in, before it reads the body.
class HeldUploadTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    // The program is started by hand because it must talk to m_site and not to the usual fake
    // service. The login is put among the stored secrets, since an upload without one would be
    // refused.
    testing::StartOptions options;
    options.site = m_site.url("");
    options.reveal_fallback = std::chrono::minutes(10);
    Secrets secrets;
    secrets.velmo = VelmoLogin{std::string(kStoredToken), json{{"id", "user-0"}}};
    options.stored_secrets = secrets_to_json(secrets);
    program = std::make_unique<testing::StartedProgram>(std::move(options));
    ASSERT_TRUE(program->started()) << program->start_error().value_or("");
  }

  testing::TempDir m_dir;
  std::string m_file_name;
  std::string m_content;
  // Declared after the strings that its handler fills. Members are destroyed in reverse order, so
  // the server goes before them.
  testing::FakeHttpServer m_site{[this](httplib::Server& server) {
    server.Post("/api/files", [this](const httplib::Request&, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
      // The handler waits here without reading the body until the test calls release(), or for 60
      // seconds at most.
      m_site.hold(std::chrono::seconds(60));
      // The first callback runs at the start of a part and the second for each piece of its
      // contents. Returning true lets the reading go on.
      reader(
          [this](const httplib::MultipartFormData& part) {
            m_file_name = part.filename;
            return true;
          },
          [this](const char* data, std::size_t size) {
            m_content.append(data, size);
            return true;
          });
      response.set_content(R"({"id":"file-1"})", "application/json");
    });
  }};
};

TEST_F(HeldUploadTest, UploadFilesReadsTheFileWhileSendingIt) {
  // Far more than the connection buffers hold while the site does not read.
  constexpr std::size_t kSize = std::size_t{64} << 20;
  // The last 1 MiB of the 64 MiB file is what changes during the upload.
  constexpr std::size_t kTail = std::size_t{1} << 20;
  const auto path = m_dir.path() / "видео.bin";
  std::ofstream(path, std::ios::binary) << std::string(kSize, 'a');

  auto pending = page().call("upload_files", {{"paths", {path.string()}}});
  // From here on the request's head has arrived, but the site takes nothing of the body, so the
  // end of the file cannot have been sent yet.
  ASSERT_TRUE(m_site.wait_until_holding(std::chrono::seconds(30)));
  // The file's end changes once the upload has begun: a file read while it is sent goes out as it
  // is now.
  {
    // Opened without O_TRUNC and written in place, so the file keeps its size and still matches
    // any length announced for it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string tail(kTail, 'b');
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), kSize - kTail), static_cast<ssize_t>(kTail));
    ::close(fd);
  }
  // Must come after the write above: once released, the upload could reach the end of the file
  // before it had changed.
  m_site.release();
  auto answer = pending.wait(std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->value;
  EXPECT_EQ(answer->value, json::array({{{"id", "file-1"}}}));
  EXPECT_EQ(m_file_name, "видео.bin");
  // The size is asserted first because the ranges below step back kTail bytes from the end. They
  // expect 63 MiB of a and then 1 MiB of b; a file read whole beforehand would be a to the end.
  ASSERT_EQ(m_content.size(), kSize);
  EXPECT_EQ(std::count(m_content.begin(), m_content.end() - kTail, 'a'), static_cast<std::ptrdiff_t>(kSize - kTail));
  EXPECT_EQ(std::count(m_content.end() - kTail, m_content.end(), 'b'), static_cast<std::ptrdiff_t>(kTail));
}

TEST_F(SiteFilesTest, UploadDataTakesItsNameAndTypeFromTheHeaders) {
  start(std::string(kStoredToken));
  struct Case {
    std::map<std::string, std::string> headers;
    std::string name, type;
  };
  // Header names match in any case and x-name is percent-decoded: %D0%B0 is the Cyrillic а. A
  // missing or empty name becomes картинка.png. The type is not guessed from the name, so without
  // x-mime even a .png goes as application/octet-stream, and so does a type with a control
  // character or encoded line breaks.
  const Case cases[] = {
      {{{"x-name", "%D0%B0.png"}, {"x-mime", "image/png"}}, "а.png", "image/png"},
      {{}, "картинка.png", "application/octet-stream"},
      {{{"x-name", ""}, {"x-mime", "image/png\x01"}}, "картинка.png", "application/octet-stream"},
      {{{"X-Name", "a b.txt"}, {"x-mime", "text/plain%0D%0AX-Evil: 1"}}, "a b.txt", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto answer = upload_raw("bytes", c.headers);
    ASSERT_TRUE(answer.ok) << answer.value;
    // The service keeps the uploads of all cases, so the last one belongs to this case.
    auto part = service.requests_to("/api/files").back().parts.at(0);
    EXPECT_EQ(part.file_name, c.name);
    EXPECT_EQ(part.content_type, c.type);
    EXPECT_EQ(part.content, "bytes");
  }
  // The same command called with ordinary JSON arguments has no raw body to send.
  auto not_raw = call("upload_data", {{"bytes", "x"}});
  EXPECT_EQ(not_raw.value, "ожидались байты файла");
}

TEST_F(SiteFilesTest, UploadAnswers) {
  start(std::string(kStoredToken));
  service.set_answer(Endpoint::upload, FakeAnswer{.status = 200, .body = "stored", .content_type = "text/plain"});
  auto plain = upload_raw("x", {});
  // A successful upload whose answer is not JSON still counts as done; its value is null.
  EXPECT_TRUE(plain.ok && plain.value.is_null()) << plain.value;

  service.set_answer(Endpoint::upload, FakeAnswer::json(413, {{"error", "файл слишком большой"}}));
  // A refusal with a text of its own is shown as it stands and keeps the login. The 401 below has
  // no JSON body, so its text is made from the status, and it signs the user out.
  EXPECT_EQ(upload_raw("x", {}).value, "файл слишком большой");
  EXPECT_TRUE(stored_login());

  service.set_answer(Endpoint::upload, FakeAnswer{.status = 401, .body = "no"});
  EXPECT_EQ(upload_raw("x", {}).value, "сайт ответил ошибкой 401");
  EXPECT_FALSE(stored_login());
  EXPECT_EQ(upload_raw("x", {}).value, "не выполнен вход");
}

TEST_F(SiteFilesTest, OnlyTheSitesFileLinksAreFetched) {
  start(std::string(kStoredToken));
  auto got = fetch("/f/x");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "file bytes");
  auto sent = service.last_request_to("/f/x");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("Cookie"), "qvx_session=" + std::string(kStoredToken));
  EXPECT_EQ(sent->header("Accept"), "*/*");
  EXPECT_EQ(sent->header("Origin"), "");
  // A full address is accepted as well when it points to this very site.
  EXPECT_TRUE(fetch(service.url("/api/files/id-1")));

  // The count is taken before the refused links and compared after them, to show that none of them
  // sent a request.
  auto requests = service.requests().size();
  const std::string port = service.site().substr(service.site().rfind(':') + 1);
  // The path is compared with regard to case, so /F/ is not /f/. The host and the port must both
  // be the site's: localhost with the right port is refused although it may lead to the same
  // machine.
  const std::string refused[] = {"/x/y", "/F/x", "http://127.0.0.1:1/f/x", "http://localhost:" + port + "/f/x",
                                 "file:///f/x", ""};
  for (const auto& link : refused) EXPECT_EQ(fetch(link), fail("это не ссылка на файл сайта")) << link;
  EXPECT_EQ(service.requests().size(), requests);
}

TEST_F(SiteFilesTest, DownloadStatuses) {
  start();
  // Without a login the file is still fetched, just with no cookie.
  EXPECT_EQ(fetch("/s/a").value_or("?"), "file bytes");
  EXPECT_EQ(service.last_request_to("/s/a")->header("Cookie"), "");
  program = nullptr;
  start(std::string(kStoredToken));
  struct Case {
    FakeAnswer answer;
    Result<std::string> result;
  };
  // 404 has a text of its own and other errors name their status. 204 gives an empty file, and 206
  // counts as a success with the bytes that came.
  const Case cases[] = {
      {FakeAnswer{.status = 401, .body = "no"}, fail("ошибка 401")},
      {FakeAnswer{.status = 404, .body = "gone"}, fail("файл удалён")},
      {FakeAnswer{.status = 204, .body = ""}, std::string()},
      {FakeAnswer{.status = 206, .body = "part"}, std::string("part")},
  };
  for (const auto& c : cases) {
    service.set_answer(Endpoint::file, c.answer);
    EXPECT_EQ(fetch("/p/x"), c.result) << c.answer.status;
  }
  // Unlike an upload, a download answered with 401 does not remove the login.
  EXPECT_TRUE(stored_login());
}

TEST(MimeTypes, ByExtension) {
  // Case does not matter and only the last extension counts, so .tar.gz is taken as .gz. In .env
  // the leading dot does not start an extension.
  EXPECT_EQ(mime_type_of("a.PNG"), "image/png");
  EXPECT_EQ(mime_type_of("archive.tar.gz"), "application/gzip");
  EXPECT_EQ(mime_type_of(".env"), "application/octet-stream");
  EXPECT_EQ(mime_type_of("README"), "application/octet-stream");
  EXPECT_EQ(mime_type_of("x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace velmo
