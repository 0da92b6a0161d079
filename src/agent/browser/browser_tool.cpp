// The Browser tool's actions over the tab's DevTools session, and the three scripts it runs in
// pages: the snapshot that numbers the elements, the centre of a numbered element, and focusing
// one for typing.
#include "agent/browser/browser_tool.hpp"

#include "agent/browser/browser.hpp"
#include "agent/browser/browser_session.hpp"
#include "agent/tools/picture.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/url_host.hpp"
#include "common/base64.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "localchats/attachments.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"
#include "site/url.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using tools::ToolOutput;

namespace {

// kSnapshotScript repeats 20000, 300, 80 and 40 as plain numbers, so they must change together
// with these constants. For the text it lets 2 * 20000 + 2 = 40002 UTF-16 units through, which is
// at least 20001 characters of a longer text, so the cut here is still noticed and marked.
constexpr std::size_t kPageTextChars = 20'000;
constexpr std::size_t kEvalChars = 20'000;
constexpr std::size_t kExceptionChars = 2'000;
constexpr std::size_t kShotKeyChars = 40;
constexpr std::size_t kRefusedAddressChars = 300;

// A result holds no more than a Read's: what the page chose (its title, address, text, elements)
// is cut to fit, and each cut says so where it is.
constexpr std::size_t kResultBytes = tools::kReadResultMaxBytes;
constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kAddressChars = 2'000;
// An element's line: its text as the snapshot cuts it, its label and number short enough that
// the line stays one element's, its link's address cut after its start.
constexpr std::size_t kElementTextChars = 80;
constexpr std::size_t kElementLabelChars = 40;
// Guards the line against a number that is not the small integer the script writes; 20 digits hold
// the largest 64-bit value.
constexpr std::size_t kElementNumberChars = 20;
constexpr std::size_t kElementHrefChars = 300;
// The same 300 stands in kSnapshotScript's loop and in the wording of kMoreElements; all three
// must agree.
constexpr std::size_t kMaxElements = 300;
// The room the element list keeps when the page's text is long; the text gets the rest.
constexpr std::size_t kElementsRoom = 20'000;

constexpr std::string_view kElementsHead = "\n\nЭлементы (номер — для click и type):\n";
constexpr std::string_view kMoreElements = "… показаны первые 300 элементов\n";
constexpr std::string_view kTextCut = "\n… текст страницы обрезан";
// The two places take the number of lines shown and the number of lines there were. It replaces
// kMoreElements when the list does not fit, so a result carries one of the two at most.
constexpr std::string_view kListCut =
    "… список элементов обрезан: показаны {} из {}, остальные не уместились в ответ\n";
constexpr std::string_view kValueCut = "\n… значение обрезано";
// The longest the list's cut line gets (two numbers of up to 20 digits).
constexpr std::size_t kListCutBytes = kListCut.size() + 40;

constexpr std::string_view kRefusedAddress =
    "Браузер оказался на {} — этот адрес не разрешён, страница не показана и закрыта. Чтобы открыть его, вызови "
    "open с этим адресом: решит пользователь.";

constexpr std::string_view kUnknownAction =
    "неизвестное действие «{}»: open, snapshot, click, type, back, screenshot, eval, close";

// Numbers the visible, enabled interactive elements of the page in document order (at most 300)
// in the attribute data-velmo-i, after taking away the numbers of an earlier snapshot, and gives
// the page's title, address, text and the elements.
constexpr std::string_view kSnapshotScript = R"js((() => {
  for (const old of document.querySelectorAll('[data-velmo-i]')) old.removeAttribute('data-velmo-i');
  const selector = 'a[href], button, input:not([type=hidden]), textarea, select, summary, [role=button], ' +
    '[role=link], [role=checkbox], [role=radio], [role=tab], [role=menuitem], [role=option], ' +
    '[contenteditable=""], [contenteditable=true]';
  const shown = (element) => {
    const box = element.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) return false;
    const style = getComputedStyle(element);
    return style.visibility !== 'hidden' && style.display !== 'none' && style.opacity !== '0';
  };
  const label = (element) => {
    const sources = [element.getAttribute('aria-label'), element.innerText, element.value,
      element.getAttribute('placeholder'), element.title, element.getAttribute('alt'), element.name];
    for (const source of sources) {
      if (typeof source !== 'string') continue;
      const text = source.trim().replace(/\s+/g, ' ');
      if (text) return Array.from(text).slice(0, 80).join('');
    }
    return '';
  };
  // Long texts are cut here already, a little past where the tool cuts them (in UTF-16 units,
  // two to a character at most), so that the tool still sees that they were longer.
  const cap = (text, chars) => {
    let end = 2 * chars + 2;
    if (text.length <= end) return text;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xD800 && last <= 0xDBFF) end -= 1;  // never half a character
    return text.slice(0, end);
  };
  const items = [];
  let more = false;
  for (const element of document.querySelectorAll(selector)) {
    if (element.disabled === true || !shown(element)) continue;
    if (items.length === 300) { more = true; break; }
    const i = items.length + 1;
    element.setAttribute('data-velmo-i', String(i));
    const tag = element.tagName.toLowerCase();
    items.push({
      i, tag,
      kind: cap(element.getAttribute('type') || element.getAttribute('role') || '', 40),
      text: label(element),
      href: tag === 'a' ? cap(String(element.href || ''), 300) : '',
      checked: element.checked === true,
    });
  }
  const body = document.body ? document.body.innerText : '';
  return {title: cap(document.title, 300), url: location.href,
    text: cap(body.replace(/\n{3,}/g, '\n\n').trim(), 20000), items, more};
})())js";

// The element numbered `index`, or null: scrolled to the middle of the view, its centre.
std::string center_script(std::uint64_t index) {
  // The doubled braces are fmt's escapes for single ones in the script. The index is an integer,
  // so nothing but digits can enter the selector. The centre is measured after scrolling, in view
  // coordinates, which is what the mouse events take: a box at left 100, top 20, 40 wide and 10
  // high gives [120, 25].
  return fmt::format(R"js((() => {{
  const element = document.querySelector('[data-velmo-i="{}"]');
  if (!element) return null;
  element.scrollIntoView({{block: 'center', inline: 'center'}});
  const box = element.getBoundingClientRect();
  return [box.left + box.width / 2, box.top + box.height / 2];
}})())js",
                     index);
}

// Focuses the element numbered `index` and selects what it holds, so that typed text replaces it.
std::string focus_script(std::uint64_t index) {
  // Inputs and text areas have select(); an editable element has not, so its content is selected
  // through execCommand once it has the focus.
  return fmt::format(R"js((() => {{
  const element = document.querySelector('[data-velmo-i="{}"]');
  if (!element) return false;
  element.focus();
  if (typeof element.select === 'function') element.select();
  else if (element.isContentEditable) document.execCommand('selectAll');
  return true;
}})())js",
                     index);
}

// A member of the wrong type counts as missing, because both the model's input and the page's
// answer may hold anything. The pointer leads into `object` and is good only while that lives
// unchanged.
const std::string* text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const json& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text ? *text : std::string();
}

// Strict on purpose of type: the string "true" or the number 1 does not count as true.
bool true_member(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The order of the tests decides. An input of type submit must be caught as a button before the
// test for inputs, which would call it "поле submit". A div with the role "tab" falls through to
// its kind, "tab", and a bare summary to its tag.
std::string element_label(const json& item) {
  const std::string tag = text_or_empty(item, "tag");
  const std::string kind = text_or_empty(item, "kind");
  if (tag == "button") return "кнопка";
  if (tag == "a") return "ссылка";
  if (kind == "button" || kind == "submit") return "кнопка";
  if (kind == "checkbox") return true_member(item, "checked") ? "флажок ☑" : "флажок ☐";
  if (tag == "input" || tag == "textarea") return kind.empty() || kind == "text" ? "поле" : "поле " + kind;
  if (tag == "select") return "список";
  if (!kind.empty()) return kind;
  return tag;
}

// Cuts by characters and leaves no mark, unlike shown_cut.
std::string cut_chars(std::string_view text, std::size_t limit) { return std::string(utf8_first_chars(text, limit)); }

// `text` of at most `limit` characters; a longer one cut there, "…" and `note` said at the cut.
std::string shown_cut(std::string_view text, std::size_t limit, std::string_view note = {}) {
  const std::string_view kept = utf8_first_chars(text, limit);
  // What is kept is the beginning of `text`, so equal byte sizes mean that nothing was cut.
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…" + std::string(note);
}

// One numbered element of a snapshot: "[{}] {} «{}»", " → {}" with its link, a line feed. Every
// part is cut, so that a page cannot make one line crowd out the others.
std::string element_line(const json& item) {
  // Indexing a const object by a missing key is undefined, hence the test first. An item without a
  // number gets empty brackets.
  const std::string number =
      item.is_object() && item.contains("i") ? item["i"].dump(-1, ' ', false, json::error_handler_t::replace) : "";
  std::string line = fmt::format("[{}] {} «{}»", shown_cut(number, kElementNumberChars),
                                 shown_cut(element_label(item), kElementLabelChars),
                                 cut_chars(text_or_empty(item, "text"), kElementTextChars));
  // The script fills in the address for links alone, so other elements end after their text. A
  // link numbered 7 with the text "Войти" gives "[7] ссылка «Войти» → " and its address.
  if (const std::string href = text_or_empty(item, "href"); !href.empty())
    line += fmt::format(" → {}", shown_cut(href, kElementHrefChars));
  line += '\n';
  return line;
}

// The same text that cdp_request fails with on a stop, so a cancelled call reads alike wherever
// the stop was noticed.
ToolOutput cancelled_result() { return tools::tool_error_result(rt::Cancelled().what()); }

ordered_json no_params() { return ordered_json::object(); }

// Reads errno, so it has to be called before anything else can change it.
std::string errno_text() { return io_error_text(std::error_code(errno, std::system_category())); }

Result<std::string> read_whole_file(const fs::path& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text());
  std::string bytes;
  char buffer[65536];
  // Reads until read gives 0, the end of the file, so the size need not be known and short reads
  // do no harm. A read interrupted by a signal is tried again.
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_text());
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// The tab's actions while the call holds the session.
class TabCall {
 public:
  // Everything but the key and the stop token is held by reference, so the object must not outlive
  // the call's session slot. `tab` is an entry of a std::map, which stays in place when other tabs
  // are added or erased.
  TabCall(Browser& browser, BrowserSession& session, std::string key, BrowserTab& tab, const BrowserGate& gate,
          std::stop_token stop)
      : m_browser(browser),
        m_session(session),
        m_key(std::move(key)),
        m_tab(tab),
        m_gate(gate),
        m_stop(std::move(stop)) {}

  // "close" does not come here: run_browser_tool answers it before a tab is opened.
  ToolOutput run(const std::string& action, const json& input) {
    if (action == "open") return open(input);
    if (action == "snapshot") return snapshot();
    if (action == "click") return click(input);
    if (action == "type") return type(input);
    if (action == "back") return back();
    if (action == "eval") return eval(input);
    if (action == "screenshot") return screenshot();
    return tools::tool_error_result(fmt::format(fmt::runtime(kUnknownAction), action));
  }

 private:
  // For requests to the page: they carry the tab's session id. Requests to the browser as a whole,
  // such as those for targets and downloads, call cdp_request without one.
  Result<json> request(std::string_view method, const ordered_json& params) {
    return cdp_request(m_session, method, params, m_tab.sessionId, m_stop);
  }

  // The address the tab shows now, or why it cannot be told.
  Result<std::string> current_address() {
    // Asked of the page itself instead of remembered from "open", since redirects, clicks and
    // scripts can have moved the tab since.
    Result<json> href = cdp_evaluate(m_session, m_tab, "location.href", m_stop);
    if (!href) return fail(href.error());
    if (!href->is_string()) return fail("адрес страницы не узнать");
    return href->get<std::string>();
  }

  bool may_show(const std::string& address) const {
    // The blank page must pass without asking, as new tabs start there and refused ones are sent
    // there.
    if (address == "about:blank") return true;
    // An opened origin covers all its paths: after "open" of port 3000 on some host, other pages
    // of that scheme, host and port need no further question, while port 4000 of the same host
    // goes to the gate.
    if (auto origin = browser_origin(address); origin && m_tab.opened_origins.contains(*origin)) return true;
    // A gate without a function allows nothing beyond the two cases above.
    return m_gate.may_show && m_gate.may_show(address);
  }

  // None when the tab may show a page at `address`; otherwise the tab leaves the page for
  // about:blank, so that no later call reads it, and the refusal.
  std::optional<ToolOutput> refusal(const std::string& address) {
    if (may_show(address)) return std::nullopt;
    // With a stop under way the gate's "no" is not reported as a refusal of the address, and the
    // tab is left where it is.
    if (m_stop.stop_requested()) return cancelled_result();
    ordered_json params;
    params["url"] = "about:blank";
    (void)request("Page.navigate", params);
    // The refusal is given whether or not leaving the page succeeded; the address in it is cut, as
    // the page may have chosen a very long one.
    return tools::tool_error_result(
        fmt::format(fmt::runtime(kRefusedAddress), cut_chars(address, kRefusedAddressChars)));
  }

  // The refusal for the page the tab shows now, or for an address that cannot be told.
  std::optional<ToolOutput> refusal_here() {
    // An address that cannot be read is an error result too, so callers that go on only with an
    // empty optional stop in that case as well.
    Result<std::string> address = current_address();
    if (!address) return tools::tool_error_result(address.error());
    return refusal(*address);
  }

  // The page's text, judged by the address that the same look at the page gave.
  ToolOutput snapshot() {
    // The address and the text come from one run of the script. Asking for the address separately
    // would leave a gap in which the tab could move to another page.
    Result<json> page = cdp_evaluate(m_session, m_tab, kSnapshotScript, m_stop);
    if (!page) return tools::tool_error_result(page.error());
    // Judged by the whole address; the result shows it cut.
    if (auto refused = refusal(text_or_empty(*page, "url"))) return std::move(*refused);
    return page_snapshot_output(*page);
  }

  // The page once it has loaded.
  ToolOutput settled() {
    // False from the wait means that the stop came; a page still loading when the time is up is
    // shown as far as it got.
    if (!wait_page_ready(m_session, m_browser.timings, m_tab, m_stop)) return cancelled_result();
    return snapshot();
  }

  ToolOutput open(const json& input) {
    const std::string* given = text_member(input, "url");
    const std::string_view trimmed = given ? trim_unicode(*given) : std::string_view();
    // A missing field, one that is not a string and one of blanks alone all end here.
    if (trimmed.empty()) return tools::tool_error_result("не задано поле «url»");
    std::optional<Url> url = parse_url(trimmed);
    if (!url) return tools::tool_error_result("нужна ссылка http(s)://…");
    if (url->scheme != "http" && url->scheme != "https")
      return tools::tool_error_result("браузер агента открывает только http(s)-ссылки");
    // The call was allowed for this address: the tab may show its origin from now on.
    if (auto origin = browser_origin(url->text)) m_tab.opened_origins.insert(*origin);
    ordered_json params;
    // The parsed form is sent, the same one the origin was taken from. If the server redirects to
    // another origin, that one is not among the opened ones and snapshot puts it to the gate.
    params["url"] = url->text;
    Result<json> navigated = request("Page.navigate", params);
    if (!navigated) return tools::tool_error_result(navigated.error());
    // A failed load, such as an unknown host, is a successful request whose reply holds
    // "errorText", so it needs its own test.
    const std::string error = text_or_empty(*navigated, "errorText");
    if (!error.empty()) return tools::tool_error_result(fmt::format("страница не открылась: {}", error));
    return settled();
  }

  ToolOutput click(const json& input) {
    Result<std::uint64_t> index = element_index(input);
    if (!index) return tools::tool_error_result(index.error());
    // Looks the element up anew on every click: its place may have changed since the snapshot, and
    // a number that is gone gives the advice to take a new one.
    Result<std::pair<double, double>> center = element_center(m_session, m_tab, *index, m_stop);
    if (!center) return tools::tool_error_result(center.error());
    // JSON has no infinity or NaN, so such a value is written as null.
    auto coordinate = [](double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr); };
    // The pointer is moved first so that the page sees it arrive before the press. The first event
    // that fails ends the sequence.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      ordered_json params;
      params["type"] = type;
      params["x"] = coordinate(center->first);
      params["y"] = coordinate(center->second);
      params["button"] = "left";
      params["clickCount"] = 1;
      if (Result<json> sent = request("Input.dispatchMouseEvent", params); !sent)
        return tools::tool_error_result(sent.error());
    }
    // A click may have led anywhere, so the result is the page as it stands after waiting, judged
    // by its address again.
    return settled();
  }

  ToolOutput type(const json& input) {
    Result<std::uint64_t> index = element_index(input);
    if (!index) return tools::tool_error_result(index.error());
    const std::string* text = text_member(input, "text");
    // An empty string passes; a missing text or one of another type is refused.
    if (!text) return tools::tool_error_result("не задано поле «text»");
    // The centre itself is not used: the look checks that the element is still there and scrolls
    // it into view before the focus goes to it.
    if (auto center = element_center(m_session, m_tab, *index, m_stop); !center)
      return tools::tool_error_result(center.error());
    if (Result<json> focused = cdp_evaluate(m_session, m_tab, focus_script(*index), m_stop); !focused)
      return tools::tool_error_result(focused.error());
    ordered_json insert;
    insert["text"] = *text;
    // Goes in at the focus as one piece, in place of what focus_script has selected, without key
    // events for the single characters.
    if (Result<json> typed = request("Input.insertText", insert); !typed)
      return tools::tool_error_result(typed.error());
    if (true_member(input, "submit")) {
      // The carriage return on "keyDown" is what makes the key produce input, as a real Enter does
      // in a form; "keyUp" carries none. std::pair turns both literals into pointers, so the two
      // entries have one type although the strings differ in length.
      for (const auto& [type, text] : {std::pair{"keyDown", "\r"}, std::pair{"keyUp", ""}}) {
        ordered_json key;
        key["type"] = type;
        key["key"] = "Enter";
        key["code"] = "Enter";
        key["windowsVirtualKeyCode"] = 13;
        key["text"] = text;
        if (Result<json> sent = request("Input.dispatchKeyEvent", key); !sent)
          return tools::tool_error_result(sent.error());
      }
    }
    return settled();
  }

  ToolOutput back() {
    // history.back() gives nothing and returns before the page changes, so the comma expression
    // supplies a plain value. With no earlier page the tab stays, and the same page is shown
    // again.
    if (Result<json> went = cdp_evaluate(m_session, m_tab, "history.back(), true", m_stop); !went)
      return tools::tool_error_result(went.error());
    return settled();
  }

  ToolOutput eval(const json& input) {
    const std::string* script = text_member(input, "script");
    if (!script || trim_unicode(*script).empty()) return tools::tool_error_result("не задано поле «script»");
    // Asked before the script runs, so that it does not run in a page the tab may not show.
    if (auto refused = refusal_here()) return std::move(*refused);
    Result<json> value = cdp_evaluate(m_session, m_tab, *script, m_stop);
    // Asked again because the script may have moved the tab. This comes before the look at
    // `value`, so that neither its result nor its error text is given from a refused page.
    if (auto refused = refusal_here()) return std::move(*refused);
    if (!value) return tools::tool_error_result(value.error());
    std::string text;
    // A string is given bare, without JSON quotes; null also stands for a script that ended
    // without a value. Objects and arrays are indented by 2.
    if (value->is_string())
      text = value->get<std::string>();
    else if (value->is_null())
      text = "(нет значения)";
    else
      text = value->dump(2, ' ', false, json::error_handler_t::replace);
    text = cut_chars(text, kEvalChars);
    // The character limit does not bound the bytes, as a character takes up to 4 in UTF-8: 20000
    // characters may be 80000 bytes. The note's size is taken off first so that the whole still
    // fits.
    if (text.size() > kResultBytes)
      text = std::string(utf8_cut_bytes(text, kResultBytes - kValueCut.size())).append(kValueCut);
    return tools::tool_text_result(text);
  }

  ToolOutput screenshot() {
    if (auto refused = refusal_here()) return std::move(*refused);
    ordered_json params;
    params["format"] = "png";
    Result<json> shot = request("Page.captureScreenshot", params);
    if (!shot) return tools::tool_error_result(shot.error());
    const std::string* data = text_member(*shot, "data");
    if (!data) return tools::tool_error_result("снимок не получился");
    // The picture comes as Base64 text inside the JSON reply and is written to the file as plain
    // bytes.
    std::optional<std::string> png = base64_decode(*data);
    if (!png) return tools::tool_error_result("снимок пришёл не в Base64");
    // The page may have changed while it was taken.
    Result<std::string> address = current_address();
    if (!address) return tools::tool_error_result(address.error());
    if (auto refused = refusal(*address)) return std::move(*refused);
    // Counted for the session and not for the tab, after the address has been accepted, so refused
    // pictures use up no number.
    const std::uint64_t number = ++m_session.shots;

    const fs::path folder = m_browser.folder / "shots";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return tools::tool_error_result(io_error_text(error));
    std::string key;
    // Keeps ASCII letters, digits and "-", so no separator or dot of the key reaches the file
    // name: "chat/12:a" becomes "chat12a". Two keys that end up alike still get different files
    // within a session, because the number differs.
    for (char c : m_key) {
      if (key.size() == kShotKeyChars) break;
      const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (ascii_letter || (c >= '0' && c <= '9') || c == '-') key += c;
    }
    const fs::path file = folder / fmt::format("{}-{}-{}.png", key, ::getpid(), number);
    if (IoStatus written = atomic_write(file, *png); !written)
      return tools::tool_error_result(io_error_text(written.error()));

    // A folder name may hold bytes that are not UTF-8, which JSON text cannot carry, so the path
    // is made valid before it goes into the result.
    const std::string path = utf8_lossy(file.string());
    const std::string shown = shown_cut(*address, kAddressChars, " (адрес обрезан)");
    ToolOutput output =
        tools::tool_text_result(fmt::format("Снимок страницы {} показан пользователю (файл {}).", shown, path));
    output.meta = ordered_json::object();
    output.meta["image"] = path;
    output.meta["url"] = shown;
    return output;
  }

  Browser& m_browser;
  BrowserSession& m_session;
  const std::string m_key;
  BrowserTab& m_tab;  // the session's entry, which the call may add origins to
  const BrowserGate& m_gate;
  std::stop_token m_stop;
};

}  // namespace

Result<BrowserTab> open_tab(BrowserSession& session, const std::string& key, std::stop_token stop) {
  ordered_json create;
  create["url"] = "about:blank";
  json target = TRY(cdp_request(session, "Target.createTarget", create, std::nullopt, stop));
  ordered_json attach;
  attach["targetId"] = text_or_empty(target, "targetId");
  // In flat mode the tab's messages travel over the same pipe as the browser's own and are told
  // apart by "sessionId".
  attach["flatten"] = true;
  json attached = TRY(cdp_request(session, "Target.attachToTarget", attach, std::nullopt, stop));
  const std::string* devtools_session = text_member(attached, "sessionId");
  if (!devtools_session) return fail("вкладка не открылась");
  BrowserTab tab{attach["targetId"].get<std::string>(), *devtools_session, {}};
  TRY(cdp_request(session, "Page.enable", no_params(), tab.sessionId, stop));
  // Stored after the last request has succeeded, so a failed opening leaves no entry and the next
  // call tries again. The caller gets a copy; the entry in the map is the one that collects
  // origins.
  session.tabs[key] = tab;
  return tab;
}

bool wait_page_ready(BrowserSession& session, const BrowserTimings& timings, const BrowserTab& tab,
                     std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  // Right after a click or a navigation the old page may still answer "complete"; this pause gives
  // the new one time to begin.
  if (!rt::sleep_for(timings.page_first_wait, stop)) return false;
  // The limit runs from before the first pause and is looked at between requests, so one slow
  // request can carry the wait past it. Running out of time is not a failure: the function still
  // settles and returns true.
  while (std::chrono::steady_clock::now() - start < timings.page_ready_limit) {
    Result<json> state = cdp_evaluate(session, tab, "document.readyState", stop);
    // A stop makes the request fail like any other error, so it is told apart here. Other errors
    // count as "not ready yet", as a page being replaced may not answer.
    if (stop.stop_requested()) return false;
    if (state && *state == "complete") break;
    if (!rt::sleep_for(timings.page_poll, stop)) return false;
  }
  return rt::sleep_for(timings.page_settle, stop);
}

Result<json> cdp_evaluate(BrowserSession& session, const BrowserTab& tab, std::string_view script,
                          std::stop_token stop) {
  ordered_json params;
  params["expression"] = script;
  // Without this the reply would hold a handle to an object in the page instead of its content.
  // With awaitPromise a script that gives a promise yields what it resolves to.
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  json answer = TRY(cdp_request(session, "Runtime.evaluate", params, tab.sessionId, stop));
  // A script that throws is still a successful request, so the exception has to be looked for in
  // the reply.
  if (answer.is_object() && answer.contains("exceptionDetails")) {
    const json& details = answer["exceptionDetails"];
    const json* chosen = nullptr;
    // An Error has a description with its message; a thrown value without one, such as a bare
    // string, falls back to the general "text".
    static const json::json_pointer description("/exception/description");
    if (details.is_object() && details.contains(description))
      chosen = &details.at(description);
    else if (details.is_object() && details.contains("text"))
      chosen = &details["text"];
    if (!chosen || !chosen->is_string()) return fail("ошибка скрипта");
    return fail(cut_chars(chosen->get_ref<const std::string&>(), kExceptionChars));
  }
  // A script that ends in undefined gets a result without "value", which becomes null here and
  // cannot be told from a real null.
  static const json::json_pointer value("/result/value");
  if (answer.is_object() && answer.contains(value)) return answer.at(value);
  return json(nullptr);
}

// Does not check the range: numbering starts at 1, so 0 or a number past the last is found missing
// when the page is asked.
Result<std::uint64_t> element_index(const json& input) {
  std::optional<std::uint64_t> index = tools::json_get_u64(input, "index");
  if (!index) return fail("не задано поле «index» — номер элемента из snapshot");
  return *index;
}

Result<std::pair<double, double>> element_center(BrowserSession& session, const BrowserTab& tab, std::uint64_t index,
                                                 std::stop_token stop) {
  json value = TRY(cdp_evaluate(session, tab, center_script(index), stop));
  // The script's null for a missing element is no array and so ends in the error below, as does
  // any other unexpected shape.
  if (value.is_array() && value.size() >= 2 && value[0].is_number() && value[1].is_number())
    return std::pair{value[0].get<double>(), value[1].get<double>()};
  return fail(fmt::format("элемента [{}] нет на странице — посмотрите её заново (snapshot)", index));
}

ToolOutput page_snapshot_output(const json& page) {
  // The title and address are cut first because they stand ahead of everything else: their bounded
  // length is what leaves room for the text and the list.
  const std::string title = shown_cut(text_or_empty(page, "title"), kTitleChars, " (заголовок обрезан)");
  const std::string url = shown_cut(text_or_empty(page, "url"), kAddressChars, " (адрес обрезан)");
  std::string text = fmt::format("Страница: {}\nАдрес: {}\n\n", title, url);

  const json* items = page.is_object() && page.contains("items") && page["items"].is_array() ? &page["items"] : nullptr;
  std::vector<std::string> lines;
  if (items) {
    for (const json& item : *items) {
      // The script stops at 300 itself; the count is kept here too because `page` is taken as it
      // comes.
      if (lines.size() == kMaxElements) break;
      lines.push_back(element_line(item));
    }
  }
  // Lines exist only if `items` does, so the test for empty lines also guards the pointer.
  const bool more = !lines.empty() && (true_member(page, "more") || items->size() > kMaxElements);
  std::size_t list_bytes = 0;
  if (!lines.empty()) list_bytes = kElementsHead.size() + (more ? kMoreElements.size() : 0);
  for (const std::string& line : lines) list_bytes += line.size();

  // The page's text gives way to the list, down to the room the list keeps.
  const std::size_t list_room = std::min(list_bytes, kElementsRoom);
  // The sizes are unsigned, so kResultBytes must stay larger than the longest heading,
  // kElementsRoom and the cut note together; raising one of those limits has to respect this.
  const std::size_t text_room = kResultBytes - text.size() - list_room - kTextCut.size();
  const std::string body = text_or_empty(page, "text");
  const std::string_view kept = utf8_cut_bytes(utf8_first_chars(body, kPageTextChars), text_room);
  text += kept;
  // Compared with the whole body, so one note covers both the cut by characters and the cut by
  // bytes.
  if (kept.size() < body.size()) text += kTextCut;

  if (!lines.empty()) {
    text += kElementsHead;
    // What the list may take once the text is in, with room left for the line that says it was cut.
    const std::size_t room = kResultBytes - text.size();
    // list_bytes includes the heading, which is already in `text`, so it is taken off before
    // comparing.
    if (list_bytes - kElementsHead.size() > room) {
      std::size_t shown = 0;
      // Each step keeps kListCutBytes free for the closing line. It stops at the first line that
      // does not fit, even if a later one would, so the elements shown are an unbroken run from
      // the start.
      for (; shown < lines.size() && text.size() + lines[shown].size() + kListCutBytes <= kResultBytes; ++shown)
        text += lines[shown];
      text += fmt::format(fmt::runtime(kListCut), shown, lines.size());
    } else {
      for (const std::string& line : lines) text += line;
      if (more) text += kMoreElements;
    }
  }
  ToolOutput output = tools::tool_text_result(text);
  output.meta = ordered_json::object();
  // Counts the elements taken from the page, which may be more than the lines that fitted into the
  // text.
  output.meta["elements"] = lines.size();
  output.meta["title"] = title;
  output.meta["url"] = url;
  return output;
}

// Uses the same script as the "snapshot" action, so it renumbers the page, and numbers from an
// earlier snapshot no longer hold.
Result<ToolOutput> page_snapshot(BrowserSession& session, const BrowserTab& tab, std::stop_token stop) {
  json page = TRY(cdp_evaluate(session, tab, kSnapshotScript, stop));
  return page_snapshot_output(page);
}

// Scheme, host and port together are the unit in which a tab's permission is kept. Both the
// inserting in open and the lookup in may_show go through here, so the two forms match. Addresses
// without a host or with another scheme have no origin.
std::optional<std::string> browser_origin(std::string_view url) {
  std::optional<Url> parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  return fmt::format("{}://{}:{}", parsed->scheme, *parsed->host, tools::url_port(*parsed));
}

ToolOutput run_browser_tool(Browser& browser, std::string_view key, const json& input, const BrowserGate& gate,
                            std::stop_token stop) {
  // Marked before waiting for the session lock, so an idle round that gets the lock first sees
  // that the browser is wanted and leaves it running.
  browser.mark_used();
  const std::string* named = text_member(input, "action");
  // A missing action, or one that is not a string, means "snapshot".
  const std::string action = named ? *named : "snapshot";
  const std::string tab_key(key);

  if (action == "close") {
    // Closing must not start a browser just to close a tab in it. No session and no such tab give
    // the same answer as a tab that was closed, so repeating the call does no harm.
    Result<BrowserSlot> slot = ensure_browser(browser, BrowserStart::never, stop);
    if (!slot) return tools::tool_error_result(slot.error());
    BrowserSession* session = slot->session();
    if (!session) return tools::tool_text_result("Вкладка закрыта.");
    auto found = session->tabs.find(tab_key);
    if (found == session->tabs.end()) return tools::tool_text_result("Вкладка закрыта.");
    ordered_json params;
    // The id is copied before the erase, which ends the entry's life. The tab is forgotten even if
    // the request then fails, so the next call with this key opens a new one.
    params["targetId"] = found->second.targetId;
    session->tabs.erase(found);
    (void)cdp_request(*session, "Target.closeTarget", params, std::nullopt, stop);
    return tools::tool_text_result("Вкладка закрыта.");
  }

  // `slot` holds the session lock until the function returns, and with it keeps the session and
  // tab references below good. Since starting is allowed, a success here comes with a session.
  Result<BrowserSlot> slot = ensure_browser(browser, BrowserStart::allowed, stop);
  if (!slot) return tools::tool_error_result(slot.error());
  BrowserSession& session = *slot->session();
  // Pages hand files over only when the turn lets them: the setting is the browser's, so it is
  // made again whenever the turns' wishes differ.
  if (session.downloads != gate.downloads) {
    ordered_json params;
    params["behavior"] = gate.downloads ? "default" : "deny";
    // Recorded only after the browser has agreed, so a failed request is made again by the next
    // call. A new session has no value yet, which differs from both true and false, so its first
    // call sets the behaviour in either case.
    Result<json> set = cdp_request(session, "Browser.setDownloadBehavior", params, std::nullopt, stop);
    if (!set) return tools::tool_error_result(set.error());
    session.downloads = gate.downloads;
  }
  auto found = session.tabs.find(tab_key);
  if (found == session.tabs.end()) {
    Result<BrowserTab> opened = open_tab(session, tab_key, stop);
    if (!opened) return tools::tool_error_result(opened.error());
    // Looked up again because open_tab returns a copy; origins added to a copy would be lost after
    // this call.
    found = session.tabs.find(tab_key);
  }
  return TabCall(browser, session, tab_key, found->second, gate, stop).run(action, input);
}

Result<PagePicture> save_page_screenshot(const fs::path& attachments_dir, const fs::path& image) {
  Result<std::string> bytes = read_whole_file(image);
  if (!bytes) return fail(fmt::format("снимок не читается: {}", bytes.error()));
  // The picture is decoded and compressed anew as JPEG, so a file that is not a readable picture
  // fails before anything is stored.
  Result<RgbImage> decoded = tools::decode_picture(*bytes);
  if (!decoded) return fail(fmt::format("снимок: {}", decoded.error()));
  tools::CompressedPicture picture = TRY(tools::compress_screenshot(*decoded));
  Attachment stored = TRY(store_attachment_checked(attachments_dir, "page.jpg", "image/jpeg", picture.jpeg));
  // The size given is that of the compressed picture, the one stored, and not that of the file
  // read.
  return PagePicture{std::move(stored), picture.width, picture.height};
}

}  // namespace velmo
