// The agent's Browser tool: each turn's tab in the shared browser, the page as text with its
// interactive elements numbered, clicks and typing on those numbers, scripts, and page pictures.
#pragma once

#include "agent/tools/tool_result.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

struct Browser;
struct BrowserSession;
struct BrowserTab;
struct BrowserTimings;

// What the turn lets a Browser call show and do.
struct BrowserGate {
  // Whether a page at `url` may be shown, for an address that the tab's own "open" calls did not
  // go to (a redirect, a link, a script); none: only those.
  std::function<bool(const std::string& url)> may_show;
  bool downloads = false;  // the browser may save the files that pages hand it
};

// One call of the tool for the tab of `key`. Holds the session lock from the start until the
// result is built, so calls of all chats run one after the other. Every failure is an error
// result; a stop ends the call at its current wait with the runtime's cancellation text and
// leaves the tab as it is. Every page that a call would show (its text, its picture, a script's
// value) is first judged by its address: a page that `gate` does not let show is left for
// about:blank and the call answers with a refusal naming the address.
tools::ToolOutput run_browser_tool(Browser& browser, std::string_view key, const nlohmann::json& input,
                                   const BrowserGate& gate, std::stop_token stop);

// The origin of an address as the tab keeps it ("http://host:port", the port always written);
// none for an address without a host or of another scheme than http(s).
std::optional<std::string> browser_origin(std::string_view url);

// A new tab at about:blank, attached in flat mode with Page on, stored under `key`. The Runtime
// domain stays off: its events (a page's console messages among them) are never read.
[[nodiscard]] Result<BrowserTab> open_tab(BrowserSession& session, const std::string& key, std::stop_token stop);

// Waits for the page to load: a first pause, then looks at document.readyState until it is
// "complete" or the limit passed, then a last pause. Never fails; false only when the stop came.
bool wait_page_ready(BrowserSession& session, const BrowserTimings& timings, const BrowserTab& tab,
                     std::stop_token stop);

// Runs a script in the tab's page and gives its value by value (promises awaited; null for
// undefined), or the script's exception text (at most 2000 characters), or the request's failure.
[[nodiscard]] Result<nlohmann::json> cdp_evaluate(BrowserSession& session, const BrowserTab& tab,
                                                  std::string_view script, std::stop_token stop);

// The number of the element a click or type aims at.
[[nodiscard]] Result<std::uint64_t> element_index(const nlohmann::json& input);

// Scrolls the element numbered `index` by the last snapshot into view and gives its centre in
// CSS pixels of the viewport; "элемента [{}] нет на странице …" when no element has the number.
[[nodiscard]] Result<std::pair<double, double>> element_center(BrowserSession& session, const BrowserTab& tab,
                                                               std::uint64_t index, std::stop_token stop);

// The page as text: title, address, visible text and the numbered interactive elements, with
// meta {"elements", "title", "url"}. Numbers the elements anew in the page.
[[nodiscard]] Result<tools::ToolOutput> page_snapshot(BrowserSession& session, const BrowserTab& tab,
                                                      std::stop_token stop);

// The page text of a snapshot's value, as page_snapshot builds it.
tools::ToolOutput page_snapshot_output(const nlohmann::json& page);

// A page picture stored with the chat's attachments as "page.jpg", in the size the model gets.
struct PagePicture {
  Attachment attachment;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads the PNG a screenshot wrote, fits it for the model and stores it in `attachments_dir`.
[[nodiscard]] Result<PagePicture> save_page_screenshot(const std::filesystem::path& attachments_dir,
                                                       const std::filesystem::path& image);

}  // namespace velmo
