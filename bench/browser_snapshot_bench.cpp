// The Browser tool's page snapshot of a large page (5000 links and 20 000 characters of text)
// beside a bare Runtime.evaluate of "1" in the same tab of the same browser: what the snapshot
// script and the page text cost over the pipe's round trip. Debian's chromium is the browser,
// through the tests' wrapper. Run by hand: build/bench/browser_snapshot_bench
#include <benchmark/benchmark.h>

#include "agent/browser/browser.hpp"
#include "agent/browser/browser_session.hpp"
#include "agent/browser/browser_tool.hpp"
#include "support/chromium_wrapper.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using velmo::Browser;
using velmo::BrowserSession;
using velmo::BrowserTab;

void stop_bench(const std::string& why) {
  std::fprintf(stderr, "browser_snapshot_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string large_page() {
  std::string html = "<html><head><title>Большая</title></head><body><p>";
  for (int i = 0; html.size() < 20'000; ++i) html += "слово" + std::to_string(i) + " ";
  html += "</p>";
  for (int i = 1; i <= 5000; ++i)
    html += "<a href='http://127.0.0.1:8080/page/" + std::to_string(i) + "'>ссылка " + std::to_string(i) + "</a> ";
  return html + "</body></html>";
}

// One browser with one tab at the large page, for the whole run.
struct LoadedPage {
  LoadedPage() {
    fs::create_directories(dir / "home");
    velmo::testing::write_chromium_wrapper(dir / "bin/chromium");
    browser = std::make_shared<Browser>(dir / "browser", std::vector{dir / "bin/chromium"});
    auto held = velmo::ensure_browser(*browser, velmo::BrowserStart::allowed, {});
    if (!held) stop_bench("the browser did not start: " + held.error());
    slot.emplace(std::move(*held));
    session = slot->session();
    auto opened = velmo::open_tab(*session, "bench", {});
    if (!opened) stop_bench("no tab: " + opened.error());
    tab = *opened;
    // Written into the blank tab, so that the address stays short.
    auto frames =
        velmo::cdp_request(*session, "Page.getFrameTree", nlohmann::ordered_json::object(), tab.sessionId, {});
    if (!frames) stop_bench("no frame: " + frames.error());
    nlohmann::ordered_json params;
    params["frameId"] = (*frames)["frameTree"]["frame"]["id"];
    params["html"] = large_page();
    if (auto written = velmo::cdp_request(*session, "Page.setDocumentContent", params, tab.sessionId, {}); !written)
      stop_bench("the page was not written: " + written.error());
    velmo::wait_page_ready(*session, browser->timings, tab, {});
  }
  ~LoadedPage() {
    slot.reset();
    velmo::browser_close(*browser);
  }

  velmo::testing::TempDir dir;
  velmo::testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  std::shared_ptr<Browser> browser;
  std::optional<velmo::BrowserSlot> slot;
  BrowserSession* session = nullptr;
  BrowserTab tab;
};

LoadedPage& loaded() {
  static LoadedPage page;
  return page;
}

void BM_PageSnapshot(benchmark::State& state) {
  LoadedPage& page = loaded();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto snapshot = velmo::page_snapshot(*page.session, page.tab, {});
    if (!snapshot) stop_bench("the snapshot failed: " + snapshot.error());
    bytes = snapshot->text.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PageSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareEvaluate(benchmark::State& state) {
  LoadedPage& page = loaded();
  for (auto _ : state) {
    auto value = velmo::cdp_evaluate(*page.session, page.tab, "1", {});
    if (!value) stop_bench("the evaluation failed: " + value.error());
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BareEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of the snapshot script alone: the page's text, and the elements' walk with their
// boxes and styles; for telling what a slow snapshot spends its time on.
void BM_ScriptPart(benchmark::State& state, const char* script) {
  LoadedPage& page = loaded();
  for (auto _ : state) {
    auto value = velmo::cdp_evaluate(*page.session, page.tab, script, {});
    if (!value) stop_bench("the evaluation failed: " + value.error());
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK_CAPTURE(BM_ScriptPart, body_text, "document.body.innerText.length")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScriptPart, element_boxes,
                  "Array.from(document.querySelectorAll('a[href]')).slice(0, 301).map((e) => "
                  "[e.getBoundingClientRect().width, getComputedStyle(e).display, e.innerText]).length")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
