// velmo-call: a driver for tests and reviewers. It runs the back end on the headless back end
// with the current environment (VELMO_HOME, HOME …): the program's own start, its state and its
// set-up step, as the program runs them on the desktop. It reads calls as JSON lines on
// standard input, makes them one after another from the page of the named window, and prints
// every answer, rejection, channel message and event as one JSON line on standard output; at the
// end, one line per window with its record.
//
//   {"cmd": "settings_get", "args": {}, "window": "main", "id": 1}
//   {"cmd": "pick_files", "args": {"reply": {"$channel": "r1"}}}
//   {"cmd": "upload_data", "raw": "<Base64>", "headers": {"x-name": "a.png"}}
//
// It ends when its input has ended and the work it started has finished, or at the latest
// --wait SECONDS after the input ended.
#include "commands/dispatcher.hpp"
#include "common/base64.hpp"
#include "common/read_json.hpp"
#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"
#include "desktop/page_protocol.hpp"
#include "startup/app_main.hpp"
#include "startup/program_commands.hpp"
#include "support/probe_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

using nlohmann::json;

constexpr std::string_view usage =
    "usage: velmo-call [--test-commands] [--wait SECONDS]\n"
    "  Reads one call per line on standard input, as JSON:\n"
    "    {\"cmd\": NAME, \"args\": {...}, \"window\": \"main\", \"id\": ANY}\n"
    "    {\"cmd\": NAME, \"raw\": BASE64, \"headers\": {...}}\n"
    "  a channel argument written as {\"$channel\": \"NAME\"}. Prints every answer, channel message\n"
    "  and event as one JSON line, and at the end one line per window with its record. Ends when\n"
    "  the input has ended and the started work has finished, or at the latest SECONDS after the\n"
    "  input ended. The program's own set-up runs first, on the data directory that VELMO_HOME\n"
    "  (else HOME) names.\n"
    "  --test-commands  also registers the test-only probe_* commands\n";

struct Options {
  bool test_commands = false;
  std::optional<std::chrono::milliseconds> wait;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--test-commands") {
      options.test_commands = true;
    } else if (arg == "--wait" && i + 1 < argc) {
      char* end = nullptr;
      double seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds >= 0)) return std::nullopt;
      options.wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// One line of output at a time, whole.
class Output {
 public:
  void line(const json& value) {
    std::lock_guard lock(m_mutex);
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex m_mutex;
};

// What the driver needs to print an answer: the caller's id, the command and the window.
struct CallRecord {
  json id;
  std::string command;
  std::string window;
};

class Calls {
 public:
  void add(std::uint64_t key, CallRecord record) {
    std::lock_guard lock(m_mutex);
    m_calls.emplace(key, std::move(record));
  }
  std::optional<CallRecord> take(std::uint64_t key) {
    std::lock_guard lock(m_mutex);
    auto found = m_calls.find(key);
    if (found == m_calls.end()) return std::nullopt;
    auto record = std::move(found->second);
    m_calls.erase(found);
    return record;
  }

 private:
  std::mutex m_mutex;
  std::map<std::uint64_t, CallRecord> m_calls;
};

// A delivered page message as a line of output.
json output_line(const std::string& window, const json& message, Calls& calls) {
  std::string kind = message.value("kind", "");
  if (kind == "answer") {
    json line = {{"kind", "answer"}};
    auto record = calls.take(message.value("id", std::uint64_t(0)));
    line["id"] = record ? record->id : message["id"];
    if (record) line["cmd"] = record->command;
    line["window"] = window;
    line["ok"] = message.value("ok", false);
    if (line["ok"]) {
      line["value"] = message["value"];
    } else {
      line["error"] = message["error"];
    }
    return line;
  }
  json line = message;
  line["window"] = window;
  return line;
}

// The record of a window as one line of output.
json window_line(const desktop::headless::WindowRecord& record) {
  return {{"kind", "window"},
          {"label", record.label},
          {"url", record.url},
          {"visible", record.visible},
          {"focused", record.focused},
          {"width", record.inner_size.width},
          {"height", record.inner_size.height},
          {"zoom", record.zoom}};
}

struct InputCall {
  json id;
  std::string command;
  std::string window = "main";
  std::optional<json> args;
  std::optional<desktop::RawBody> raw;
};

velmo::Result<InputCall> parse_input(const std::string& text, std::uint64_t line_number) {
  // The driver's own copies of a call would recurse as deep as the line nests: it reads a line
  // within the bounds the back end sets for page messages.
  auto read = velmo::read_json(text, {.max_bytes = desktop::protocol::kPageMessageMaxBytes});
  if (!read && read.error().kind != velmo::JsonErrorKind::syntax)
    return velmo::fail("the line: " + read.error().message);
  if (!read || !read->value.is_object()) return velmo::fail("the line is not a JSON object");
  json& value = read->value;
  InputCall call;
  call.id = value.contains("id") ? value["id"] : json(line_number);
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return velmo::fail("the line has no \"cmd\" text");
  call.command = cmd->get<std::string>();
  if (auto window = value.find("window"); window != value.end()) {
    if (!window->is_string()) return velmo::fail("\"window\" is not a text");
    call.window = window->get<std::string>();
  }
  if (auto raw = value.find("raw"); raw != value.end()) {
    auto bytes = raw->is_string() ? velmo::base64_decode(raw->get<std::string>()) : std::nullopt;
    if (!bytes) return velmo::fail("\"raw\" is not a Base64 text");
    desktop::RawBody body{std::move(*bytes), {}};
    if (auto headers = value.find("headers"); headers != value.end()) {
      if (!headers->is_object()) return velmo::fail("\"headers\" is not an object");
      for (const auto& [name, header] : headers->items()) {
        if (!header.is_string()) return velmo::fail(fmt::format("header {} is not a text", name));
        body.headers[name] = header.get<std::string>();
      }
    }
    call.raw = std::move(body);
  } else {
    call.args = value.contains("args") ? value["args"] : json::object();
  }
  return call;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(usage.data(), stderr);
    return 2;
  }
  const auto forever = std::chrono::milliseconds(std::chrono::hours(24 * 365));
  const auto wait_limit = options->wait.value_or(forever);

  auto registry = std::make_shared<velmo::CommandRegistry>();
  velmo::register_program_commands(*registry);
  if (options->test_commands) registry->add(velmo::testing::probe_commands());

  Output output;
  Calls calls;
  auto backend = desktop::headless::HeadlessBackend::create();
  backend->set_observer(
      [&](const std::string& window, const json& message) { output.line(output_line(window, message, calls)); });

  // The program's start, as on the desktop: no relaunch marker is consumed and nothing starts
  // hidden; a site address that does not parse ends the driver as it ends the program.
  velmo::SiteAddress site = velmo::site_address_or_exit();
  velmo::AppContext context = velmo::build_context(velmo::embedded_interface_files(), site);
  desktop::Builder builder(backend);
  builder.addon(velmo::quick_shortcut_addon());
  if (auto assembled = velmo::assemble_program(builder, site, context, registry, {}, {}); !assembled) {
    std::fprintf(stderr, "HTTP-клиент: %s\n", assembled.error().c_str());
    return 101;
  }
  auto app = desktop::headless::RunningApp::start(backend, std::move(builder), velmo::shell_config(context));
  if (!app) {
    std::fprintf(stderr, "velmo-call: %s\n", app.error().c_str());
    return 1;
  }

  std::string text;
  std::uint64_t line_number = 0;
  while (std::getline(std::cin, text)) {
    ++line_number;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto input = parse_input(text, line_number);
    if (!input) {
      output.line({{"kind", "error"}, {"line", line_number}, {"error", input.error()}});
      continue;
    }
    auto page = backend->page(input->window);
    if (!page) {
      output.line({{"kind", "error"}, {"id", input->id}, {"error", fmt::format("no window {}", input->window)}});
      continue;
    }
    calls.add(line_number, {input->id, input->command, input->window});
    auto pending = input->raw ? page->call_raw(input->command, std::move(*input->raw), line_number)
                              : page->call(input->command, std::move(*input->args), line_number);
    // One call after another: the next goes out once this one is answered.
    if (!pending.wait(wait_limit)) {
      std::fprintf(stderr, "velmo-call: %s (line %llu) was not answered in time\n", input->command.c_str(),
                   static_cast<unsigned long long>(line_number));
    }
  }

  if (!registry->wait_idle(wait_limit)) {
    std::fprintf(stderr, "velmo-call: started work still running after --wait; ending\n");
  }
  backend->on_main([] {});  // what the finished work sent has reached the pages
  for (const desktop::Window& window : (*app)->handle().windows()) {
    if (auto record = backend->window(window.label())) output.line(window_line(*record));
  }
  (*app)->stop(0);
  return 0;
}
