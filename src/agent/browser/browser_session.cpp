// Starting the browser with its DevTools pipe, and the requests over it.
#include "agent/browser/browser_session.hpp"

#include "agent/browser/browser.hpp"
#include "agent/browser/cdp_pipe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

namespace velmo {

namespace {

namespace fs = std::filesystem;

// After "--user-data-dir=…", in this order.
constexpr std::array<const char*, 18> kBrowserArguments = {
    "--headless=new",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    "--disable-ipc-flooding-protection",
    "--use-mock-keychain",
    "--password-store=basic",
    "--disable-extensions",
    "--disable-sync",
    "--disable-component-update",
    "--disable-default-apps",
    "--no-service-autorun",
    "--disable-features=Translate,MediaRouter,OptimizationHints",
    "--window-size=1280,900",
    "--lang=ru-RU",
};

// The browser reads requests on descriptor 3 and writes replies and events on descriptor 4.
constexpr int kBrowserReadsFd = 3;
// "--remote-debugging-pipe" carries no descriptor numbers: 3 and 4 are the browser's own
// convention, so the pipe ends must be mapped onto exactly these in start_browser.
constexpr int kBrowserWritesFd = 4;

std::string browser_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The three standard streams go to null because the DevTools traffic has its own two descriptors.
// The profile path is joined to its flag in one argument, so a folder name with spaces needs no
// quoting.
rt::ProcessOptions browser_command(const fs::path& program, const fs::path& profile) {
  rt::ProcessOptions options;
  options.argv.push_back(program.string());
  options.argv.push_back("--user-data-dir=" + profile.string());
  options.argv.insert(options.argv.end(), kBrowserArguments.begin(), kBrowserArguments.end());
  options.argv.push_back("--remote-debugging-pipe");
  options.argv.push_back("about:blank");
  options.stdin_mode = rt::Stdio::null;
  options.stdout_mode = rt::Stdio::null;
  options.stderr_mode = rt::Stdio::null;
  return options;
}

}  // namespace

// `pending` is shared because the reader task holds it too; the two tasks start empty and are put
// in by start_browser once the session exists.
BrowserSession::BrowserSession(rt::Child child, std::chrono::seconds limit)
    : process(std::move(child)), request_limit(limit), pending(std::make_shared<CdpPending>()) {}

// Closing the queue and requesting both stops come before the first join, so neither task is
// waited for while the other has not yet been told to end. Either optional may be empty when
// starting did not get as far as that task. `process` is the first member declared, so it is
// destroyed after everything else.
BrowserSession::~BrowserSession() {
  outgoing->close();
  if (writer) writer->request_stop();
  if (reader) reader->request_stop();
  if (writer) (void)writer->join();
  if (reader) (void)reader->join();
  // `process` goes last: its drop kills the group of a browser that still runs.
}

// Three separate signs of an end are looked at, since the process may still run after one of its
// pipes has stopped working.
bool BrowserSession::alive() {
  if (process.try_wait()) return false;
  if (outgoing->is_closed()) return false;
  // The reader has ended (the browser closed its end): a request would wait for nothing.
  return cdp_pending_open(*pending);
}

Result<std::unique_ptr<BrowserSession>> start_browser(const Browser& browser) {
  const fs::path program = TRY(find_browser_program(browser.candidates));
  const fs::path profile = browser.folder / "profile";
  std::error_code error;
  // A folder that is already there is no error, so every start after the first reuses the same
  // profile.
  fs::create_directories(profile, error);
  if (error) return fail(error.message());

  rt::ProcessOptions options = browser_command(program, profile);
  CdpLogPath log = cdp_log_path_from_env();
  // make_cdp_pipe gives the reading end first. The browser gets the reading end of this pipe and
  // the writing end of the next one.
  auto [browser_reads, to_browser] = TRY(make_cdp_pipe());
  auto [from_browser, browser_writes] = TRY(make_cdp_pipe());
  // `get()` lends the numbers without giving up ownership, so both ends must stay open until the
  // spawn has returned.
  options.extra_fds = {{browser_reads.get(), kBrowserReadsFd}, {browser_writes.get(), kBrowserWritesFd}};
  auto child = rt::try_spawn_process(options);
  if (!child) return fail(fmt::format("браузер не запустился: {}", browser_error_text(child.error().error)));
  // Only the browser holds these now, so its end is seen as the end of the pipes.
  browser_reads.reset();
  browser_writes.reset();
  // Each end of a pipe has its own open file description, so making our ends non-blocking leaves
  // the browser's ends as they were.
  rt::set_non_blocking(to_browser);
  rt::set_non_blocking(from_browser);

  // From here the session owns the child: leaving early would run its destructor, which ends the
  // browser.
  auto session = std::make_unique<BrowserSession>(std::move(*child), browser.timings.request_limit);
  // The tasks capture shared pointers and their own descriptor, never the session itself, so
  // neither holds a pointer into it. The lambdas are mutable because they move their captures out.
  session->writer.emplace(rt::spawn_long(
      "browser writer", [outgoing = session->outgoing, fd = std::move(to_browser), log](std::stop_token stop) mutable {
        browser_pipe_writer(std::move(outgoing), std::move(fd), std::move(log), stop);
      }));
  session->reader.emplace(rt::spawn_long(
      "browser reader", [pending = session->pending, fd = std::move(from_browser), log](std::stop_token stop) mutable {
        browser_pipe_reader(std::move(fd), std::move(pending), std::move(log), stop);
      }));
  return session;
}

Result<nlohmann::json> cdp_request(BrowserSession& session, std::string_view method,
                                   const nlohmann::ordered_json& params,
                                   const std::optional<std::string>& devtools_session, std::stop_token stop) {
  const std::uint64_t id = session.next_id.fetch_add(1);
  // Registered before sending: a quick reply could otherwise arrive while nobody is listed under
  // its id.
  auto slot = cdp_register(*session.pending, id);
  if (!slot) return fail("браузер закрылся");
  nlohmann::ordered_json message;
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  if (devtools_session) message["sessionId"] = *devtools_session;
  // Invalid UTF-8 in a parameter is replaced instead of making dump throw; indent -1 keeps the
  // message on one line.
  if (!session.outgoing->send(message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))) {
    cdp_forget(*session.pending, id);
    return fail("браузер закрылся");
  }
  auto reply = slot->wait(stop, session.request_limit);
  switch (reply.status()) {
    case rt::RecvStatus::value: return std::move(reply).value();
    case rt::RecvStatus::timeout:
      // The id is taken back so that a request given up on leaves no entry behind. A timeout does
      // not tell whether the browser carried the request out.
      cdp_forget(*session.pending, id);
      return fail(fmt::format("браузер не ответил за {} с ({})", session.request_limit.count(), method));
    case rt::RecvStatus::cancelled: cdp_forget(*session.pending, id); return fail(rt::Cancelled().what());
    case rt::RecvStatus::closed: break;
  }
  return fail("браузер закрылся");
}

}  // namespace velmo
