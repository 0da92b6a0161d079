// The agent's screenshot on X11, run in the GUI session launcher's Xvfb of 1280 × 1024:
//   tests/support/gui/gui-session --wm=none -- build/bench/computer_bench
// BM_TakeScreenshot: the root window read into RGB pixels. BM_ScreenshotForModel: that and
// compress_screenshot (fitted into 1280 × 800, JPEG of quality 80), what the agent does per
// screenshot. BM_ImportJpeg: ImageMagick's `import -window root -quality 80` writing a JPEG of
// the same screen, for comparison. The screen is painted first with gradients and fine noise, so
// that the JPEG encoders have real work to do.
#include "agent/tools/picture.hpp"
#include "platform/computer_control.hpp"
#include "runtime/process.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;

// Fills the root window's background with a picture of smooth areas and noisy stripes, and
// keeps the connection open so that the background stays.
Display* paint_screen() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  int screen = DefaultScreen(display);
  unsigned width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  Window root = RootWindow(display, screen);
  Pixmap pixmap = XCreatePixmap(display, root, width, height, DefaultDepth(display, screen));
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  std::mt19937 random(59);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      bool stripe = (y / 24) % 3 == 0;
      unsigned noise = stripe ? random() % 256 : 0;
      unsigned long r = stripe ? noise : x * 255 / width;
      unsigned long g = stripe ? 255 - noise : y * 255 / height;
      unsigned long b = (x + y) % 256;
      XPutPixel(image, int(x), int(y), (r << 16) | (g << 8) | b);
    }
  }
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XClearWindow(display, root);
  XFreeGC(display, gc);
  XDestroyImage(image);
  XSync(display, False);
  return display;
}

Display* painted() {
  static Display* display = paint_screen();
  return display;
}

void BM_TakeScreenshot(benchmark::State& state) {
  if (!painted()) return state.SkipWithError("no X display: run under gui-session");
  auto control = velmo::platform::make_x11_computer_control();
  for (auto _ : state) {
    auto shot = control->take_screenshot();
    if (!shot) return state.SkipWithError(shot.error().c_str());
    benchmark::DoNotOptimize(shot->pixels.data());
  }
}
BENCHMARK(BM_TakeScreenshot)->Unit(benchmark::kMillisecond);

void BM_ScreenshotForModel(benchmark::State& state) {
  if (!painted()) return state.SkipWithError("no X display: run under gui-session");
  auto control = velmo::platform::make_x11_computer_control();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto shot = control->take_screenshot();
    if (!shot) return state.SkipWithError(shot.error().c_str());
    auto picture = velmo::tools::compress_screenshot(*shot);
    if (!picture) return state.SkipWithError(picture.error().c_str());
    bytes = picture->jpeg.size();
  }
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_ScreenshotForModel)->Unit(benchmark::kMillisecond);

void BM_ImportJpeg(benchmark::State& state) {
  if (!painted()) return state.SkipWithError("no X display: run under gui-session");
  auto path = std::filesystem::temp_directory_path() / ("computer_bench_" + std::to_string(::getpid()) + ".jpg");
  for (auto _ : state) {
    auto run = rt::run_collect({.argv = {"import", "-window", "root", "-quality", "80", path.string()},
                                .stdout_mode = rt::Stdio::pipe,
                                .stderr_mode = rt::Stdio::pipe},
                               {}, {.time_limit = 60s});
    if (!run || !run->status.success()) return state.SkipWithError("import failed");
  }
  std::error_code ignored;
  state.counters["jpeg_bytes"] = double(std::filesystem::file_size(path, ignored));
  std::filesystem::remove(path, ignored);
}
BENCHMARK(BM_ImportJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
