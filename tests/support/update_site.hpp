// A fake release site for the updater: keys made by the real minisign tool, gzip packages signed
// with it, and an HTTP server that serves the manifest and the package. Link cpp-httplib, zlib
// and velmo_platform.
#pragma once

#include "platform/minisign.hpp"
#include "runtime/process.hpp"
#include "support/http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace velmo::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program to its end within a minute; the test fails when it does not succeed.
inline std::string run_tool(std::vector<std::string> argv, bool expect_success = true) {
  rt::ProcessOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  auto run = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(60)});
  if (!run) {
    ADD_FAILURE() << run.error();
    return {};
  }
  if (expect_success) {
    EXPECT_TRUE(run->status.success()) << options.argv[0] << ": " << run->err;
  }
  return run->status.success() ? "ok" : "";
}

inline std::string gzip_bytes(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A minisign key pair made by the minisign tool, without a password.
struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;  // the key file's two lines

  static SigningKey make(const std::filesystem::path& folder, const std::string& name) {
    SigningKey key{folder / (name + ".pub"), folder / (name + ".key"), {}};
    run_tool({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    key.public_text = read_whole_file(key.public_file);
    return key;
  }
  platform::MinisignKey parsed() const {
    auto key = platform::parse_minisign_key(public_text);
    EXPECT_TRUE(key) << (key ? "" : key.error());
    return key ? *key : platform::MinisignKey{};
  }
  // Signs the file with the trusted comment; "ED" (prehashed, the tool's default) unless legacy.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const {
    std::filesystem::path signature = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign", "-S", "-s", secret_file.string(), "-m", file.string(),
                                  "-x", signature.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run_tool(argv);
    return read_whole_file(signature);
  }
  // What the minisign tool itself says of the file and its signature.
  bool tool_verifies(const std::filesystem::path& file, const std::string& signature_text) const {
    std::filesystem::path signature = file.string() + ".check.minisig";
    write_whole_file(signature, signature_text);
    return !run_tool({"minisign", "-V", "-q", "-p", public_file.string(), "-m", file.string(), "-x", signature.string()},
                     false)
                .empty();
  }
};

// Serves "/desktop/latest.json" and "/package.gz"; both can change while it runs.
class UpdateSite {
 public:
  UpdateSite()
      : m_server([this](httplib::Server& server) {
          server.Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            ++m_manifest_requests;
            response.set_content(m_manifest.dump(), "application/json");
          });
          server.Get("/package.gz", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            ++m_package_requests;
            response.set_content(m_package, "application/gzip");
            if (m_after_download) m_manifest = {{"version", *std::exchange(m_after_download, std::nullopt)}};
          });
        }) {}

  std::string endpoint() const { return m_server.url("/desktop/latest.json"); }
  std::string package_url() const { return m_server.url("/package.gz"); }

  // Publishes `version` with the package and its .minisig text.
  void publish(const std::string& version, std::string package, const std::string& signature,
               const std::string& notes = "Исправления") {
    std::lock_guard lock(m_mutex);
    m_package = std::move(package);
    m_manifest = {{"version", version},
                  {"notes", notes},
                  {"platforms", {{"linux-x86_64", {{"url", package_url()}, {"signature", signature}}},
                                 {"linux-aarch64", {{"url", package_url()}, {"signature", signature}}}}}};
  }
  void set_manifest(nlohmann::json manifest) {
    std::lock_guard lock(m_mutex);
    m_manifest = std::move(manifest);
  }
  // Once the package has been served, the manifest names `version` alone: a program that has
  // installed the update finds nothing newer when it comes back.
  void withdraw_after_download(const std::string& version) {
    std::lock_guard lock(m_mutex);
    m_after_download = version;
  }
  int package_requests() {
    std::lock_guard lock(m_mutex);
    return m_package_requests;
  }

 private:
  std::mutex m_mutex;
  nlohmann::json m_manifest = nlohmann::json::object();
  std::string m_package;
  std::optional<std::string> m_after_download;
  int m_manifest_requests = 0;
  int m_package_requests = 0;
  FakeHttpServer m_server;
};

}  // namespace velmo::testing
