// The Linux updater: manifest, download with the signature check, install beside the running
// executable, restart by exec.
#include "platform/linux_updater.hpp"

#include "common/read_json.hpp"
#include "desktop/app_handle.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

// Finds, downloads and installs a new version of the running program. check() turns the manifest
// into an Update, download() fetches that package into memory and returns it only after its
// signature and trusted comment match, and install() hands the bytes to install_program, which
// swaps the executable by rename. restart() then starts whatever stands at the path kept in the
// settings. Those settings are fixed when the updater is made and shared by all the steps, so the
// steps must run in that order.
constexpr std::size_t kManifestMaxBytes = 1u << 20;

std::string http_failure(std::string_view what, const http::Error& error) {
  if (error.kind == http::ErrorKind::TooLarge) return fmt::format("{}: больше {} МиБ", what, max_package_bytes >> 20);
  return fmt::format("{}: {}", what, error.message);
}

// A missing member and one of another type both give nullopt, so callers need one test and
// get<std::string> never meets a type it would throw on.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
  auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The number must fill the whole value: "123abc" stops at the a and counts as no length, as does
  // a number too large for 64 bits. The download then goes on with an unknown total.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::string system_text(int error) { return std::strerror(error); }

// A name no one else uses beside the executable: ".{name}.update-{random}".
fs::path new_file_path(const fs::path& executable) {
  // The new file must share the executable's folder, because rename cannot move a file across file
  // systems.
  std::random_device random;
  return executable.parent_path() /
         fmt::format(".{}.update-{:08x}{:08x}", executable.filename().string(), random(), random());
}

// Deletes the file at scope end unless keep() was called; an empty path is the mark for kept. This
// covers the early returns of install_program.
class FileRemover {
 public:
  explicit FileRemover(fs::path path) : m_path(std::move(path)) {}
  ~FileRemover() {
    if (!m_path.empty()) (void)::unlink(m_path.c_str());
  }
  void keep() { m_path.clear(); }

 private:
  fs::path m_path;
};

Status write_all(int fd, const unsigned char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken. A call
    // interrupted by a signal is simply repeated.
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(fmt::format("{}: {}", path.string(), system_text(errno)));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Inflates the gzip stream into `fd`.
Status inflate_into(int fd, std::string_view package, const fs::path& path) {
  z_stream stream{};
  // 15 is the largest window, 32 KiB; adding 16 makes zlib expect a gzip header and trailer and
  // check the trailer's checksum.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return fail("пакет обновления: zlib не запустилась");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(package.data()));
  // avail_in is a 32-bit count. A package within max_package_bytes, 2^28, fits; a larger limit
  // must stay below 2^32 or the size would be cut.
  stream.avail_in = static_cast<uInt>(package.size());
  std::array<unsigned char, 1 << 16> buffer{};
  std::uint64_t total = 0;
  int result = Z_OK;
  Status status;
  while (result != Z_STREAM_END) {
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR ends here too: it comes when a cut-off package has given all its output and no
    // input is left. zlib may set no message, hence the fallback text.
    if (result != Z_OK && result != Z_STREAM_END) {
      status = fail(fmt::format("пакет обновления не распаковывается: {}", stream.msg ? stream.msg : "данные повреждены"));
      break;
    }
    std::size_t produced = buffer.size() - stream.avail_out;
    total += produced;
    // Tested before the write, so the file never grows past the limit, however far a small package
    // expands.
    if (total > max_program_bytes) {
      status = fail("пакет обновления: программа слишком велика");
      break;
    }
    if (auto written = write_all(fd, buffer.data(), produced, path); !written) {
      status = written;
      break;
    }
    // All input is taken, nothing came out and the end was not reached, as when the package stops
    // inside the gzip header. Another pass could bring nothing more.
    if (result != Z_STREAM_END && stream.avail_in == 0 && produced == 0) {
      status = fail("пакет обновления оборван");
      break;
    }
  }
  inflateEnd(&stream);
  // The stream ended before the input did. A second gzip member appended to the first is refused
  // here as well.
  if (status && (stream.avail_in != 0)) status = fail("пакет обновления: лишние данные после программы");
  return status;
}

class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(LinuxUpdaterSettings settings, http::Client client)
      : m_settings(std::move(settings)), m_client(std::move(client)) {}

  Result<std::optional<Update>> check() override {
    http::Request request;
    request.url = m_settings.endpoint;
    request.body_limit = kManifestMaxBytes;
    auto response = m_client.fetch(std::move(request));
    if (!response) return fail(http_failure("манифест обновлений", response.error()));
    if (response->head.status != 200)
      return fail(fmt::format("манифест обновлений: сервер ответил {}", response->head.status));
    auto parsed = read_json(response->body, {.max_bytes = kManifestMaxBytes});
    if (!parsed || !parsed->value.is_object()) return fail("манифест обновлений: это не объект JSON");
    const nlohmann::json& manifest = parsed->value;
    auto version_text = text_member(manifest, "version");
    if (!version_text) return fail("манифест обновлений: нет версии");
    auto version = parse_semantic_version(*version_text);
    if (!version) return fail(fmt::format("манифест обновлений: версия «{}» не по SemVer", *version_text));
    // Only a strictly newer version goes on. With 1.2.0 running, a published 1.2.0 or 1.1.9 is a
    // successful "none", and the builds are not looked at, so a missing build is reported only for
    // a newer version.
    if (compare_precedence(*version, m_settings.current) != std::strong_ordering::greater) return std::nullopt;
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return fail("манифест обновлений: нет сборок");
    auto entry = platforms->find(m_settings.platform);
    if (entry == platforms->end() || !entry->is_object())
      return fail(fmt::format("манифест обновлений: нет сборки для {}", m_settings.platform));
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url || !signature) return fail("манифест обновлений: у сборки нет адреса или подписи");
    // download() rebuilds the expected trusted comment from this version text, so it has to match
    // what the signer wrote. Missing notes are no error.
    Update update{.version = version->text(), .notes = text_member(manifest, "notes"), .url = *url,
                  .signature = *signature};
    return update;
  }

  Result<std::string> download(const Update& update, const ChunkCallback& on_chunk,
                               const std::function<void()>& on_finished) override {
    http::Request request;
    request.url = update.url;
    request.body_limit = max_package_bytes;
    request.total_timeout = std::chrono::minutes(30);
    auto response = m_client.open(std::move(request));
    if (!response) return fail(http_failure("загрузка обновления", response.error()));
    if (response->head().status != 200)
      return fail(fmt::format("загрузка обновления: сервер ответил {}", response->head().status));
    std::optional<std::uint64_t> total = content_length(response->head());
    // Refuses early when the server announces too much. Without a usable length, body_limit still
    // bounds the body.
    if (total && *total > max_package_bytes)
      return fail(fmt::format("загрузка обновления: больше {} МиБ", max_package_bytes >> 20));
    std::string package;
    auto read = response->for_each_chunk([&](std::string_view chunk) {
      package.append(chunk);
      if (on_chunk) on_chunk(chunk.size(), total);
      return http::Flow::Continue;
    });
    if (!read) return fail(http_failure("загрузка обновления", read.error()));
    // Called before verification, so a failure can still follow it.
    if (on_finished) on_finished();
    // The signature covers the compressed bytes as downloaded, so it is checked before anything is
    // unpacked.
    std::string trusted = TRY(verify_minisign(m_settings.public_key, package, update.signature));
    std::string expected = fmt::format("velmo {} {}", update.version, m_settings.platform);
    // A valid signature alone does not say which build was signed. On linux-x86_64, a package
    // signed as "velmo 1.4.0 linux-aarch64" fails here. The match is exact, down to the spaces.
    if (trusted != expected)
      return fail(fmt::format("подпись обновления: пакет подписан как «{}», а не как «{}»", trusted, expected));
    return package;
  }

  Status install(const Update& update, std::string_view package) override {
    (void)update;
    // No signature is checked from here on: the package must be the one download() returned.
    return install_program(m_settings.executable, package);
  }

  void restart(const desktop::AppHandle& app) override {
    // Uses the path saved at start. After the rename, /proc/self/exe would name the replaced file,
    // with " (deleted)" added.
    app.restart({.executable = m_settings.executable.string(), .arguments = restart_arguments(m_settings.arguments)});
  }

 private:
  LinuxUpdaterSettings m_settings;
  http::Client m_client;
};

}  // namespace

// Chosen at compile time, so a 32-bit build on a 64-bit system still asks for linux-i686.
std::string updater_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

Result<fs::path> current_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("/proc/self/exe: {}", error.message()));
  return path;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  // The first argument is the program name and stays whatever it says: {"velmo", "--hidden", "x"}
  // becomes {"velmo", "x"}.
  for (std::size_t i = 0; i < arguments.size(); ++i)
    if (i == 0 || arguments[i] != "--hidden") out.push_back(arguments[i]);
  return out;
}

Result<std::shared_ptr<Updater>> make_linux_updater(LinuxUpdaterSettings settings) {
  // The client must be made before settings is moved into the updater below.
  http::Client client = TRY(http::Client::create(settings.client));
  return std::make_shared<LinuxUpdater>(std::move(settings), std::move(client));
}

Status install_program(const fs::path& executable, std::string_view package) {
  struct stat old {};
  // Done first because the old mode is needed later, and a missing executable fails before any
  // file is created.
  if (::stat(executable.c_str(), &old) != 0) return fail(fmt::format("{}: {}", executable.string(), system_text(errno)));
  fs::path folder = executable.parent_path();
  fs::path path = new_file_path(executable);
  // O_EXCL refuses a name that already exists, and 0600 keeps the unfinished program private and
  // not executable until fchmod.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("не удалось записать обновление в {}: {}", folder.string(), system_text(errno)));
  FileRemover remover(path);
  auto close_fd = [&fd] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  Status written = inflate_into(fd, package, path);
  // The mask drops the file type and keeps the permission and special bits: 0100755 gives 0755.
  if (written && ::fchmod(fd, old.st_mode & 07777) != 0)
    written = fail(fmt::format("{}: {}", path.string(), system_text(errno)));
  // The data must reach the disk before the rename; otherwise a power loss could leave the
  // executable's name on an incomplete file.
  if (written && ::fsync(fd) != 0) written = fail(fmt::format("{}: {}", path.string(), system_text(errno)));
  // Closed before the swap, since Linux refuses to execute a file that is still open for writing.
  close_fd();
  if (!written) return written;
  // rename swaps the name in one step, so the path names either the old program or the new one.
  // The running process keeps using the old file.
  if (::rename(path.c_str(), executable.c_str()) != 0)
    return fail(fmt::format("не удалось заменить {}: {}", executable.string(), system_text(errno)));
  remover.keep();
  // Makes the rename itself durable. The new program is already in place, so a failure here is not
  // reported.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::unique_ptr<desktop::Addon> updater_addon(std::shared_ptr<Updater> updater) {
  class UpdaterAddon : public desktop::Addon {
   public:
    explicit UpdaterAddon(std::shared_ptr<Updater> updater) : m_updater(std::move(updater)) {}
    std::string_view name() const override { return "updater"; }
    Status initialize(const desktop::AppHandle& app) override {
      // The application shares ownership with the add-on, so the updater lives as long as either
      // holds it.
      app.manage_shared<Updater>(m_updater);
      return {};
    }

   private:
    std::shared_ptr<Updater> m_updater;
  };
  return std::make_unique<UpdaterAddon>(std::move(updater));
}

}  // namespace velmo::platform
