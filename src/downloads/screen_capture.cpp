// Screen capture with scrot's interactive selection.
#include "downloads/screen_capture.hpp"

#include "common/utf8.hpp"
#include "datadir/data_dir.hpp"
#include "desktop/app_handle.hpp"
#include "runtime/process.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace velmo {

namespace {

namespace fs = std::filesystem;

// How long hidden windows take to leave the screen.
constexpr auto kHideDelay = std::chrono::milliseconds(250);
// More than any screen's PNG.
constexpr std::size_t kPictureCap = std::size_t{512} << 20;

// scrot writes the PNG to its standard output ("-"): a file name would go through its expansion
// of "%" and "$" sequences. Escape or any other key ends it with status 1 and no output.
const std::vector<std::string> kScrot = {"/usr/bin/scrot", "--select", "--silent", "-"};

std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

// The program's windows that are visible now, hidden.
std::vector<desktop::Window> hide_visible_windows(const desktop::AppHandle& app) {
  std::vector<desktop::Window> hidden;
  for (auto& window : app.windows()) {
    if (window.is_visible().value_or(false) && window.hide()) hidden.push_back(window);
  }
  return hidden;
}

void show_again(const std::vector<desktop::Window>& hidden) {
  for (const auto& window : hidden) (void)window.show();
  if (!hidden.empty()) (void)hidden.front().set_focus();
}

}  // namespace

Result<nlohmann::json> capture_screen(const desktop::AppHandle& app) {
  fs::path folder = TRY(private_temp_folder("velmo-shots"));
  fs::path path = folder / fmt::format("Снимок экрана {}.png", unix_millis());

  auto hidden = hide_visible_windows(app);
  std::this_thread::sleep_for(kHideDelay);
  auto run = rt::run_collect({.argv = kScrot, .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::null}, {},
                             {.output_cap = kPictureCap});
  show_again(hidden);

  if (!run) return fail(fmt::format("не удалось сделать снимок: {}", run.error()));
  if (run->out_truncated) return fail("не удалось сделать снимок: снимок слишком велик");
  if (!run->status.success() || run->out.empty()) return nullptr;
  if (auto written = atomic_write(path, run->out); !written) return fail(io_error_text(written.error()));
  return utf8_lossy(path.native());
}

}  // namespace velmo
