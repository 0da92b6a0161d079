// The program's own start on the GTK desktop, with what the GUI tests need to watch it: a script
// added to every page (e2e_page.js, on bare pages in place of the interface's own), a few test-only commands beside the program's, and a test
// add-on after the program's that writes what reaches the desktop (addresses given to the
// system's opener, downloads) as JSON lines on standard output.
//
// Environment: VELMO_E2E_PORT (a port on 127.0.0.1 that the page tries to fetch from),
// VELMO_E2E_ASSET (a file in the attachments folder that the page opens in a window of its own),
// VELMO_E2E_NOTIFY (the page shows one notification), VELMO_E2E_SHORTCUT (the page switches the
// quick window's shortcut on), VELMO_E2E_QUICK_RESIZE (the page opens the quick window and makes
// it taller, then shorter), VELMO_E2E_EXIT (the page ends the application once it has
// rendered), VELMO_E2E_DOWNLOADS (a folder for downloads; the page then follows a link to
// "/data.bin" on the port).
#include "commands/command_list.hpp"
#include "config/embedded.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/opener.hpp"
#include "shell/links.hpp"
#include "shell/process_basics.hpp"
#include "startup/app_main.hpp"
#include "startup/gtk/gtk_platform.hpp"
#include "support/test_interface_files.hpp"
#include "support/test_paths.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using json = nlohmann::json;
using velmo::CommandCall;

std::mutex output_mutex;

void emit_line(json line) {
  line["time_ns"] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(output_mutex);
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An asset address of a file: its whole path, percent-encoded, under the asset origin.
std::string asset_url(const std::string& path) {
  std::string encoded;
  for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  return "asset://localhost/" + encoded;
}

// The system's opener, as the GUI session has none worth starting: every address the program
// hands over is written out instead.
class RecordingOpener : public desktop::Opener {
 public:
  velmo::Status open_url(std::string_view url) override {
    emit_line({{"event", "open-url"}, {"url", url}});
    return {};
  }
  velmo::Status open_path(const std::filesystem::path& path) override {
    emit_line({{"event", "open-path"}, {"path", path.string()}});
    return {};
  }
  velmo::Status reveal_path(const std::filesystem::path& path) override {
    emit_line({{"event", "reveal-path"}, {"path", path.string()}});
    return {};
  }
};

// With VELMO_E2E_DOWNLOADS the main window may follow a link to the test's server and its
// downloads go to that folder, so that the back end's download path can be watched (the program
// itself sends such links to the browser and turns downloads down).
class WatchAddon : public desktop::Addon {
 public:
  std::string_view name() const override { return "e2e-watch"; }
  void adjust_window(desktop::WindowOptions& options) override {
    auto downloads = env("VELMO_E2E_DOWNLOADS");
    if (downloads.empty() || options.label != "main") return;
    std::string server = "http://127.0.0.1:" + env("VELMO_E2E_PORT") + "/";
    options.on_navigation = [server, program = std::move(options.on_navigation)](const std::string& url) {
      return url.starts_with(server) || !program || program(url);
    };
    options.on_download = [downloads](desktop::DownloadEvent& event) {
      bool requested = event.kind == desktop::DownloadEvent::Kind::requested;
      if (requested) event.destination = std::filesystem::path(downloads) / event.destination.filename();
      emit_line({{"event", requested ? "download-requested" : "download-finished"},
                 {"url", event.url},
                 {"destination", event.destination.string()},
                 {"path", event.path ? event.path->string() : ""},
                 {"success", event.success}});
      return true;
    };
  }
};

struct ReportArgs {
  std::string name;
  json value;
};
VELMO_ARGS(ReportArgs, name, value)

struct StreamArgs {
  std::uint32_t count = 0;
  desktop::PageChannel onEvent;
};
VELMO_ARGS(StreamArgs, count, onEvent)

velmo::CommandList e2e_commands(std::shared_ptr<desktop::gtk::GtkBackend> backend) {
  return {
      velmo::sync_command<ReportArgs>("e2e_report",
                                      [backend](const CommandCall& call, ReportArgs args) {
                                        json line{{"report", args.name},
                                                  {"value", std::move(args.value)},
                                                  {"window", call.window_label()},
                                                  {"url", call.page_url()}};
                                        if (args.name == "rendered") line["xid"] = backend->x11_window_id(call.window_label());
                                        emit_line(std::move(line));
                                        return json();
                                      }),
      velmo::sync_command("e2e_config",
                          [](const CommandCall&) {
                            json config{{"port", std::atoi(env("VELMO_E2E_PORT").c_str())},
                                        {"exit", !env("VELMO_E2E_EXIT").empty()},
                                        {"notify", !env("VELMO_E2E_NOTIFY").empty()},
                                        {"shortcut", !env("VELMO_E2E_SHORTCUT").empty()},
                                        {"quickResize", !env("VELMO_E2E_QUICK_RESIZE").empty()},
                                        {"asset", !env("VELMO_E2E_ASSET").empty()}};
                            if (!env("VELMO_E2E_REMOTE").empty()) config["remote"] = env("VELMO_E2E_REMOTE");
                            if (!env("VELMO_E2E_DOWNLOADS").empty()) {
                              config["download"] = "http://127.0.0.1:" + env("VELMO_E2E_PORT") + "/data.bin";
                            }
                            return config;
                          }),
      velmo::sync_command("e2e_exit",
                          [](const CommandCall& call) {
                            call.app().exit(0);
                            return json();
                          }),
      velmo::sync_command("e2e_open_asset",
                          [](const CommandCall& call) -> velmo::Status {
                            // The program's own windows never show an attachment as a page; this one
                            // does, with the program's new-window rule.
                            desktop::WindowOptions probe{.label = "probe",
                                                         .page = asset_url(env("VELMO_E2E_ASSET")),
                                                         .title = "probe",
                                                         .inner_size = {300, 200}};
                            probe.on_new_window = [opener = call.app().services().opener](const std::string& url) {
                              velmo::route_new_window(*opener, url);
                            };
                            TRY(call.app().create_window(std::move(probe)));
                            return {};
                          }),
      // Sent from a thread of its own, as the program's streams are.
      velmo::sync_command<StreamArgs>("e2e_stream",
                                      [](const CommandCall&, StreamArgs args) {
                                        std::thread([channel = args.onEvent, count = args.count] {
                                          for (std::uint32_t i = 0; i < count; ++i) channel.send(json{{"n", i}});
                                        }).detach();
                                        return json();
                                      }),
  };
}

} // namespace

int main(int argc, char** argv) {
  velmo::prepare_process();
  std::span<const char* const> arguments(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  velmo::app_main(arguments, velmo::testing::scripted_interface_files(),
                  [](const velmo::AppContext& context, auto args) -> velmo::Result<velmo::DesktopPlatform> {
                    const std::string script = read_text(velmo::testing::source_dir() / VELMO_E2E_PAGE_SCRIPT);
                    auto platform = TRY(velmo::gtk_platform(context, args, {.extra_page_scripts = {script}}));
                    auto backend = std::dynamic_pointer_cast<desktop::gtk::GtkBackend>(platform.backend);
                    platform.extra_commands = e2e_commands(backend);
                    platform.install_addons = [install = std::move(platform.install_addons)](desktop::Builder& builder) -> velmo::Status {
                      TRY(install(builder));
                      builder.services().opener = std::make_shared<RecordingOpener>();
                      builder.addon(std::make_unique<WatchAddon>());
                      return velmo::Status{};
                    };
                    return platform;
                  });
}
