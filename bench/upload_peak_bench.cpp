// The peak memory of the command upload_files for one large file: the program started as the
// tests start it, its site a server on 127.0.0.1 that reads the upload and drops it. Prints the
// process's peak resident size before and after the upload, in MiB. Run by hand:
//   build/bench/upload_peak_bench            (a sparse file of 1024 MiB)
//   UPLOAD_MIB=256 build/bench/upload_peak_bench
#include "credentials/credentials.hpp"
#include "startup/startup_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <sys/resource.h>

namespace velmo {
namespace {

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

TEST(UploadPeak, OneLargeFile) {
  const char* given = std::getenv("UPLOAD_MIB");
  const std::uintmax_t mib = given ? std::strtoull(given, nullptr, 10) : 1024;
  std::atomic<std::uint64_t> received{0};
  testing::FakeHttpServer site([&](httplib::Server& server) {
    server.Post("/api/files", [&](const httplib::Request&, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
      reader([](const httplib::MultipartFormData&) { return true; },
             [&](const char*, std::size_t size) {
               received += size;
               return true;
             });
      response.set_content(R"({"id":"file-1"})", "application/json");
    });
  });

  testing::TempDir dir;
  const auto path = dir.path() / "large.bin";
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, mib << 20);

  testing::StartOptions options;
  options.site = site.url("");
  options.reveal_fallback = std::chrono::minutes(10);
  Secrets secrets;
  secrets.velmo = VelmoLogin{"stored-session-token-0123456789", nlohmann::json{{"id", "user-0"}}};
  options.stored_secrets = secrets_to_json(secrets);
  testing::StartedProgram program(std::move(options));
  ASSERT_TRUE(program.started());

  const double before = peak_mib();
  auto answer = program.backend().page("main")->call("upload_files", {{"paths", {path.string()}}})
                    .wait(std::chrono::minutes(10));
  const double after = peak_mib();
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
  fmt::print("upload of {} MiB: {:.0f} MiB received; peak resident size {:.0f} MiB before, {:.0f} MiB after\n", mib,
             static_cast<double>(received.load()) / (1 << 20), before, after);
}

}  // namespace
}  // namespace velmo
