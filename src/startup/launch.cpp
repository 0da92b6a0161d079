// The relaunch marker, the hidden start, the configuration thread and the fatal failures.
#include "startup/launch.hpp"

#include "common/read_json.hpp"
#include "datadir/data_dir.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr auto kMarkerLifetime = std::chrono::seconds(600);
constexpr std::size_t kConfigurationStack = 8u << 20;
// 65536 bytes, applied both to reading the file and to parsing its text.
constexpr std::size_t kMarkerMaxBytes = 64u << 10;

system_clock::time_point modification_time(const struct stat& st) {
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

// A time in the future, or one 600 whole seconds old or older.
bool is_stale(system_clock::time_point modified, system_clock::time_point now) {
  // Has to come before the age test: a future time gives a negative age, which is below the limit
  // and would pass as fresh.
  if (modified > now) return true;
  // Rounding down keeps a marker usable for the whole of its 599th second: an age of 599.9 s
  // counts as 599 and passes, while 600.0 s is stale.
  return std::chrono::floor<std::chrono::seconds>(now - modified) >= kMarkerLifetime;
}

// Shared by the caller and the configuration thread without a lock: the caller fills the pointers
// before the thread starts and reads the results only after joining it. The pointers borrow the
// caller's arguments, which the join keeps alive long enough.
struct ContextJob {
  const InterfaceFilesTable* files;
  const SiteAddress* site;
  std::optional<AppContext> context;
  std::string failure;
};

// No exception may leave a thread's start function, as that would terminate the process without
// the fatal report; both handlers turn it into text and leave `context` empty.
void* build_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = build_context(*job->files, *job->site);
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "неизвестная ошибка";
  }
  return nullptr;
}

}  // namespace

// The order is look, read, delete, parse. The text is in memory before the file goes, and deletion
// comes before parsing, so a marker with broken content cannot be met again at the next start.
std::optional<RelaunchMarker> consume_relaunch_marker(const fs::path& path, system_clock::time_point now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string> text;
  if (S_ISREG(st.st_mode) && !is_stale(modification_time(st), now)) {
    // Whatever took the file's place since the look above is refused by the reader.
    if (auto read = read_stored_file(path, kMarkerMaxBytes, FinalLink::no_follow); read && *read)
      text = std::move(**read);
  }
  (void)::unlink(path.c_str());
  if (!text) return std::nullopt;
  auto parsed = read_json(*text, {.max_bytes = kMarkerMaxBytes});
  if (!parsed) return std::nullopt;
  const nlohmann::json& value = parsed->value;
  RelaunchMarker marker;
  // Valid JSON that is not an object, such as 7 or [], still counts as a marker with the defaults,
  // so setup_inputs reports a relaunch with an empty version.
  if (!value.is_object()) return marker;
  auto hidden = value.find("hidden");
  // The type is checked before get<bool>(), which throws on other types; 1 or "true" therefore
  // leaves this false.
  marker.hidden = hidden != value.end() && hidden->is_boolean() && hidden->get<bool>();
  auto version = value.find("version");
  if (version != value.end() && version->is_string()) marker.version = version->get<std::string>();
  return marker;
}

bool has_hidden_argument(std::span<const char* const> arguments) {
  for (const char* argument : arguments)
    if (argument && std::string_view(argument) == "--hidden") return true;
  return false;
}

// Either source is enough to start hidden. For example, no argument and a marker {"version":"2.0"}
// give start_hidden false, relaunch_version "2.0" and relaunched true.
SetupInputs setup_inputs(bool hidden_argument, const std::optional<RelaunchMarker>& marker) {
  SetupInputs inputs;
  inputs.start_hidden = hidden_argument || (marker && marker->hidden);
  if (marker) {
    inputs.relaunch_version = marker->version;
    inputs.relaunched = true;
  }
  return inputs;
}

void fatal_failure(std::string_view text, std::string_view cause) {
  std::string report = fmt::format("{}: {}\n", text, cause);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // _exit does not flush stdio buffers, so pending standard output is written by hand.
  std::fflush(stdout);
  // Threads of the runtime may be running: end at once rather than run destructors under them.
  ::_exit(101);
}

void close_descriptors_on_exec() {
  // The flag only marks the descriptors instead of closing them, so they still work if the exec
  // then fails.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels without that flag: each open descriptor in turn.
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Drops "." and "..", which are not numbers, and descriptors 0 to 2, which the next program is
    // to inherit.
    if (end == entry->d_name || *end != '\0' || fd < 3) continue;
    int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0) (void)::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(folder);
}

void reap_inherited_children() {
  // The kernel lists children per thread, so this must run on the thread that owns them. A file
  // that cannot be opened reads as an empty list.
  std::ifstream listed(fmt::format("/proc/self/task/{}/children", ::gettid()));
  std::vector<pollfd> children;
  for (pid_t pid = 0; listed >> pid;) {
    // A pidfd stays tied to this one process even if its number is reused, and waiting on it
    // leaves alone the children that the program starts later.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) children.push_back({fd, POLLIN, 0});
  }
  if (children.empty()) return;
  std::thread([children = std::move(children)]() mutable {
    while (!children.empty()) {
      if (::poll(children.data(), children.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Any event, an error included, removes the entry, so each wake-up shortens the list and the
      // loop can end.
      std::erase_if(children, [](const pollfd& child) {
        if (child.revents == 0) return false;
        siginfo_t info{};
        (void)::waitid(P_PIDFD, id_t(child.fd), &info, WEXITED);
        ::close(child.fd);
        return true;
      });
    }
    // Entries are left here only when poll failed for a reason other than a signal.
    for (const pollfd& child : children) ::close(child.fd);
  }).detach();
}

void exec_restart(const std::string& executable, const std::vector<std::string>& arguments) {
  close_descriptors_on_exec();
  // The pointers lead into the caller's strings, which must stay unchanged until execv; the list
  // must end with a null.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  std::string report = fmt::format("перезапуск: {}\n", std::strerror(errno));
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

AppContext build_context_on_own_thread(const InterfaceFilesTable& files, const SiteAddress& site) {
  ContextJob job{&files, &site, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigurationStack);
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, build_context_job, &job);
  pthread_attr_destroy(&attributes);
  // pthread_create returns its error instead of setting errno. It is checked before the join,
  // since without a thread there is nothing to join.
  if (error != 0) fatal_failure("unable to create thread with 8MiB stack", std::strerror(error));
  ::pthread_join(thread, nullptr);
  // The empty context is the sign of failure, not the text, because an exception's message may be
  // empty.
  if (!job.context) fatal_failure("конфигурация приложения", job.failure);
  return std::move(*job.context);
}

}  // namespace velmo
