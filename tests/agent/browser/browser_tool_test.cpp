// The Browser tool with Debian's chromium as the peer (through the tests' wrapper) and pages
// served on 127.0.0.1: the page text and its numbered elements, opening, clicking, typing, going
// back, scripts, pictures, closing, and calls of two chats meeting at the session lock.
#include "agent/browser/browser_tool.hpp"
#include "agent/browser/browser.hpp"
#include "agent/browser/browser_session.hpp"
#include "agent/tools/read_tool.hpp"
#include "common/utf8.hpp"
#include "runtime/task.hpp"

#include "support/chromium_wrapper.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::ToolOutput;
using namespace std::chrono_literals;

// This runs during static initialisation, before main starts a test, so the whole process ignores
// SIGPIPE. A write to a pipe or socket whose other end has gone then fails with an error instead
// of killing the test program.
const bool kBrowserToolTestIgnoresSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The body goes in unescaped, so callers pass markup. The fixed title is what the expected
// "Страница: T" lines rest on.
std::string html(std::string_view body) {
  return "<html><head><title>T</title></head><body>" + std::string(body) + "</body></html>";
}

// The body is taken by value and moved into the handler, because the handler answers requests long
// after this call and its arguments are gone.
void page(httplib::Server& server, const std::string& path, std::string body) {
  server.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "text/html; charset=utf-8");
  });
}

// The pages of the tests.
testing::FakeHttpServer make_site() {
  return testing::FakeHttpServer([](httplib::Server& server) {
    page(server, "/", "<html><head><title>Home</title></head><body><p>hello</p></body></html>");
    // The order of the markup fixes the numbers the tests expect. The last two buttons, one
    // invisible and one disabled, must get no number.
    page(server, "/elements",
         html("<button>Send</button><input placeholder='Your name'><input type=checkbox checked aria-label='Agree'>"
              "<a href='/next'>Next page</a><button style='display:none'>Hidden</button>"
              "<button disabled>Off</button>"));
    // One button more than the list's cap of 300, so exactly b301 has to fall away.
    std::string many;
    for (int i = 1; i <= 301; ++i) many += "<button>b" + std::to_string(i) + "</button>";
    page(server, "/many", html(many));
    // 25 000 characters, above the 20 000 the page text is cut to.
    page(server, "/long", html("<p>" + std::string(25'000, 'x') + "</p>"));
    // The handler prevents the real submit and writes the value into the same page, so a submit
    // can be read from the page text and adds no history entry. The field starts as "old" so that
    // typing has something to replace.
    page(server, "/form",
         html("<form onsubmit=\"event.preventDefault(); document.getElementById('out').textContent = 'sent:' + "
              "this.q.value\"><input name=q value=old></form><p id=out>none</p>"));
    page(server, "/click",
         html("<button onclick=\"document.getElementById('out').textContent = 'clicked'\">Go</button>"
              "<p id=out>waiting</p>"));
    page(server, "/next", html("<p>second page</p>"));
    // An error status with a page of its own: the tool is expected to show it like any other page.
    server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("<html><head><title>Lost</title></head><body>no such page</body></html>", "text/html");
    });
  });
}

// A Browser whose one program is the wrapper, its folder and HOME inside the test's folder.
struct ToolBrowser {
  // The wrapper is written before the Browser that is given its path is made. Tests pass timings
  // only when they need a shorter wait.
  explicit ToolBrowser(BrowserTimings timings = {}) {
    fs::create_directories(dir / "home");
    testing::write_chromium_wrapper(dir / "bin/chromium");
    browser = std::make_shared<Browser>(dir / "browser", std::vector{dir / "bin/chromium"}, timings);
  }
  // The body of a destructor runs before the members are destroyed, so the browser is closed while
  // its folder and HOME are still there.
  ~ToolBrowser() { browser_close(*browser); }

  // The gate is handed over anew with each call, so a test can change its fields between two calls
  // on the same tab. The key names the chat; calls that leave it out share one tab.
  ToolOutput call(const json& input, std::string_view key = "chat-1", std::stop_token stop = {}) {
    return run_browser_tool(*browser, key, input, gate, stop);
  }

  // Asks with BrowserStart::never so that the question does not itself start the browser. Both an
  // empty slot and a slot without a session count as not running.
  bool running() {
    auto slot = ensure_browser(*browser, BrowserStart::never, {});
    return slot && slot->session() != nullptr;
  }

  // Must stay the first member: the initialisers of HOME and the constructor body use it, and as
  // members are destroyed in reverse order it is also the last to go.
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
  std::shared_ptr<Browser> browser;
  // By default every address may be shown and no download is kept. Tests of the limits overwrite
  // one field.
  BrowserGate gate{.may_show = [](const std::string&) { return true; }, .downloads = false};
};

// A macro rather than a function, so that a failure is reported at the line of the caller. The
// output is bound once to a reference: an argument that is itself a tool call runs a single time,
// and its temporary lives until the end of the block.
#define EXPECT_RESULT(output, expected_text, expected_error) \
  do {                                                       \
    const ToolOutput& shown = (output);                      \
    EXPECT_EQ(shown.text, expected_text);                    \
    EXPECT_EQ(shown.is_error, expected_error) << shown.text; \
  } while (0)

TEST(BrowserTool, AFreshTabAndTheAddressesOpenTakesOrRefuses) {
  // Stops here with the install hint, since without the program the calls below would fail for a
  // less obvious reason.
  ASSERT_TRUE(fs::exists(testing::kDebianChromium)) << "Debian's chromium is missing: scripts/install-deps installs it";
  auto site = make_site();
  ToolBrowser chromium;

  // An input without an action looks at the tab as it is, and for a new chat that is an empty
  // about:blank.
  ToolOutput fresh = chromium.call(json::object());
  EXPECT_RESULT(fresh, "Страница: \nАдрес: about:blank\n\n", false);
  // nlohmann::json keeps object keys sorted, so the dump has a fixed order that can be compared as
  // text.
  EXPECT_EQ(fresh.meta.dump(), R"({"elements":0,"title":"","url":"about:blank"})");

  struct Refused {
    json input;
    std::string text;
  };
  // A blank or non-string url counts as missing and gets the same message as no url at all. An
  // address without a scheme and one with a scheme other than http(s) get different messages.
  const std::vector<Refused> refused = {
      {{{"action", "open"}, {"url", "example.com"}}, "нужна ссылка http(s)://…"},
      {{{"action", "open"}, {"url", "file:///etc/passwd"}}, "браузер агента открывает только http(s)-ссылки"},
      {{{"action", "open"}}, "не задано поле «url»"},
      {{{"action", "open"}, {"url", "  "}}, "не задано поле «url»"},
      {{{"action", "open"}, {"url", 5}}, "не задано поле «url»"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.input.dump());
    EXPECT_RESULT(chromium.call(row.input), row.text, true);
  }

  const std::string root = "http://127.0.0.1:" + std::to_string(site.port());
  // The spaces around the address are dropped, and the result gives the address as the browser has
  // it: the root goes in without a slash and comes back with one.
  ToolOutput opened = chromium.call({{"action", "open"}, {"url", " " + root + " "}});
  EXPECT_RESULT(opened, "Страница: Home\nАдрес: " + root + "/\n\nhello", false);
  EXPECT_EQ(opened.meta, json({{"elements", 0}, {"title", "Home"}, {"url", root + "/"}}));

  ToolOutput missing = chromium.call({{"action", "open"}, {"url", site.url("/missing")}});
  EXPECT_RESULT(missing, "Страница: Lost\nАдрес: " + site.url("/missing") + "\n\nno such page", false);

  // Starting a server and letting it go at the end of the block yields a port that was just free,
  // so the connection is refused at once instead of running into a time limit.
  int closed_port;
  {
    testing::FakeHttpServer gone([](httplib::Server&) {});
    closed_port = gone.port();
  }
  ToolOutput refused_connection =
      chromium.call({{"action", "open"}, {"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}});
  EXPECT_RESULT(refused_connection, "страница не открылась: net::ERR_CONNECTION_REFUSED", true);
}

TEST(BrowserTool, ListsVisibleElementsWithTheirLabelsWithinTheCaps) {
  auto site = make_site();
  ToolBrowser chromium;

  ToolOutput elements = chromium.call({{"action", "open"}, {"url", site.url("/elements")}});
  // The page text and the list differ on purpose: "Off" is in the text but has no number, while
  // the field and the checkbox are only in the list. Labels come from the button's text, the
  // placeholder or the aria-label, and the relative href is shown as a full address.
  EXPECT_RESULT(elements,
                "Страница: T\nАдрес: " + site.url("/elements") +
                    "\n\nSendNext pageOff\n\nЭлементы (номер — для click и type):\n"
                    "[1] кнопка «Send»\n"
                    "[2] поле «Your name»\n"
                    "[3] флажок ☑ «Agree»\n"
                    "[4] ссылка «Next page» → " +
                    site.url("/next") + "\n",
                false);
  EXPECT_EQ(elements.meta["elements"], 4);

  ToolOutput many = chromium.call({{"action", "open"}, {"url", site.url("/many")}});
  EXPECT_EQ(many.meta["elements"], 300);
  // The note about the cap has to follow the last listed element directly.
  EXPECT_NE(many.text.find("[300] кнопка «b300»\n… показаны первые 300 элементов\n"), std::string::npos);
  // The closing quote limits the search to the list, because the page text above it holds a plain
  // "b301" as well.
  EXPECT_EQ(many.text.find("b301»"), std::string::npos);

  ToolOutput long_page = chromium.call({{"action", "open"}, {"url", site.url("/long")}});
  const std::string head = "Страница: T\nАдрес: " + site.url("/long") + "\n\n";
  // Compared whole: 20 000 of the 25 000 characters, then the note, and no element section since
  // the page has nothing to click.
  EXPECT_EQ(long_page.text, head + std::string(20'000, 'x') + "\n… текст страницы обрезан");
}

// Pages that make their own title, address, text and elements as long as they like: the whole
// result stays within a Read's, each cut is said where it is, and the numbers listed still lead
// to their elements.
TEST(BrowserTool, AHostilePageGivesAResultWithinTheReadLimit) {
  // std::string(n, c) repeats a single byte, but "ж" takes two in UTF-8, so whole pieces are
  // joined instead.
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The scripts build the huge content inside the browser, which keeps the served pages small.
  const auto script_page = [](std::string_view script) {
    return "<html><head><title>T</title></head><body><script>" + std::string(script) + "</script></body></html>";
  };
  auto site = testing::FakeHttpServer([&](httplib::Server& server) {
    page(server, "/title",
         "<html><head><title>" + std::string(2'000'000, 'T') + "</title></head><body>hi</body></html>");
    // The long part comes after the "#", so each of the 300 links still leads to /next when
    // clicked, however long its address is.
    page(server, "/links", script_page("for (let i = 1; i <= 300; i++) {"
                                       "  const a = document.createElement('a');"
                                       "  a.href = '/next#' + 'h'.repeat(100000); a.textContent = 'link ' + i;"
                                       "  document.body.append(a, document.createElement('br')); }"));
    // Four bytes a character, and labels of 80 Cyrillic characters.
    page(server, "/wide", script_page("document.body.append('\\u{1F600}'.repeat(30000));"
                                      "for (let i = 1; i <= 300; i++) {"
                                      "  const b = document.createElement('button'); b.textContent = 'ж'.repeat(100);"
                                      "  document.body.append(b); }"));
    // replaceState changes the tab's address without loading anything, so the long address never
    // has to pass through the server.
    page(server, "/address", script_page("history.replaceState(null, '', '/address?' + 'q'.repeat(100000));"));
    // The page takes away the snapshot's own cuts.
    page(server, "/tampered",
         script_page("const huge = 'x'.repeat(1000000); document.title = huge;"
                     "for (let i = 1; i <= 5; i++) {"
                     "  const b = document.createElement('button'); b.textContent = 'b'; document.body.append(b); }"
                     "Array.from = () => ({slice: () => ({join: () => huge})});"
                     "String.prototype.slice = function () { return String(this) + huge; };"));
    page(server, "/next", html("<p>second page</p>"));
  });
  ToolBrowser chromium;

  struct Case {
    const char* path;
    std::vector<std::string> said;  // texts the result holds
  };
  const std::string title_cut = "Страница: " + std::string(300, 'T') + "… (заголовок обрезан)\nАдрес: ";
  // The cut counts the whole resolved address, so the number of h's depends on the length of host
  // and port. If the part before them has 28 characters, 272 h's are left of the 300.
  const std::string first_link =
      "[1] ссылка «link 1» → " + (site.url("/next#") + std::string(300, 'h')).substr(0, 300) + "…\n";
  // Each row names texts the result must hold. For /address the limit is 2 000 characters in all:
  // a prefix of 31 leaves 1 969 q's. For /tampered the buttons say "b", yet 80 x's are expected:
  // the page's replaced functions hand back the huge text, and it is still cut to the label limit.
  const Case cases[] = {
      {"/title", {title_cut, "\n\nhi"}},
      {"/links", {first_link, " из 300, остальные не уместились в ответ\n"}},
      {"/wide", {"\n… текст страницы обрезан\n\nЭлементы", "[1] кнопка «" + repeat("ж", 80) + "»\n"}},
      {"/address", {"?" + std::string(2'000 - site.url("/address?").size(), 'q') + "… (адрес обрезан)\n\n"}},
      {"/tampered", {"… (заголовок обрезан)", "[5] кнопка «" + std::string(80, 'x') + "»\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolOutput shown = chromium.call({{"action", "open"}, {"url", site.url(c.path)}});
    ASSERT_FALSE(shown.is_error) << shown.text.substr(0, 2000);
    // This limit is in bytes, whereas the limits on title, labels and page text count characters.
    // The /wide page sets them against each other, with four bytes to each character of its text.
    EXPECT_LE(shown.text.size(), tools::kReadResultMaxBytes);
    // A cut in the middle of a multi-byte character would leave invalid UTF-8.
    EXPECT_TRUE(is_valid_utf8(shown.text));
    for (const std::string& text : c.said) EXPECT_NE(shown.text.find(text), std::string::npos) << text;
    EXPECT_LE(shown.meta.dump().size(), 10'000u) << "the title and address of the meta are the cut ones";
  }

  // The last element the cut list shows is the one its number finds.
  ToolOutput links = chromium.call({{"action", "open"}, {"url", site.url("/links")}});
  const std::string cut_line = "… список элементов обрезан: показаны ";
  const std::size_t cut = links.text.find(cut_line);
  ASSERT_NE(cut, std::string::npos) << links.text.substr(0, 2000);
  // stoul reads the digits right behind the phrase and stops at the following " из 300".
  const std::size_t shown = std::stoul(links.text.substr(cut + cut_line.size()));
  ASSERT_GT(shown, 1u);
  // All 300 links are within the cap on elements, so a smaller number shows that the list was cut
  // for its size.
  ASSERT_LT(shown, 300u);
  // Numbers start at 1 and have no gaps, so the count of elements shown is also the number of the
  // last one.
  const std::string last = "[" + std::to_string(shown) + "] ссылка «link " + std::to_string(shown) + "» → ";
  EXPECT_NE(links.text.find("\n" + last), std::string::npos) << last;
  ToolOutput clicked = chromium.call({{"action", "click"}, {"index", shown}});
  EXPECT_NE(clicked.text.find("second page"), std::string::npos) << clicked.text.substr(0, 2000);
}

TEST(BrowserTool, TypesClicksAndGoesBack) {
  auto site = make_site();
  ToolBrowser chromium;

  ASSERT_FALSE(chromium.call({{"action", "open"}, {"url", site.url("/form")}}).is_error);
  EXPECT_RESULT(chromium.call({{"action", "type"}, {"index", 1}}), "не задано поле «text»", true);
  EXPECT_RESULT(chromium.call({{"action", "click"}}), "не задано поле «index» — номер элемента из snapshot", true);
  // The index may come as a string of digits: "2" is understood, and refused only because the form
  // has a single field.
  ToolOutput typed = chromium.call({{"action", "type"}, {"index", "2"}, {"text", "x"}});
  EXPECT_RESULT(typed, "элемента [2] нет на странице — посмотрите её заново (snapshot)", true);

  ASSERT_FALSE(chromium.call({{"action", "type"}, {"index", 1}, {"text", "new"}}).is_error);
  // Reading the value back gives exactly "new", so typing replaces the "old" in the field and does
  // not append to it.
  EXPECT_RESULT(chromium.call({{"action", "eval"}, {"script", "document.querySelector('input').value"}}), "new", false);
  // The page's submit handler writes "sent:" and the value, so finding it shows both that the form
  // was submitted and that the result describes the page afterwards.
  ToolOutput sent = chromium.call({{"action", "type"}, {"index", 1}, {"text", "again"}, {"submit", true}});
  EXPECT_NE(sent.text.find("sent:again"), std::string::npos) << sent.text;

  ToolOutput clickable = chromium.call({{"action", "open"}, {"url", site.url("/click")}});
  EXPECT_NE(clickable.text.find("[1] кнопка «Go»"), std::string::npos) << clickable.text;
  ToolOutput clicked = chromium.call({{"action", "click"}, {"index", 1}});
  EXPECT_NE(clicked.text.find("clicked"), std::string::npos) << clicked.text;

  // The numbers of the last snapshot no longer lead anywhere once the page has changed.
  ASSERT_FALSE(chromium.call({{"action", "eval"}, {"script", "document.body.innerHTML = '<p>gone</p>', 1"}}).is_error);
  EXPECT_RESULT(chromium.call({{"action", "click"}, {"index", 1}}),
                "элемента [1] нет на странице — посмотрите её заново (snapshot)", true);

  // One step back from /click is /form: neither the prevented submit nor the replaced body added
  // an entry to the history.
  ToolOutput back = chromium.call({{"action", "back"}});
  EXPECT_EQ(back.meta["url"], site.url("/form")) << back.text;
}

TEST(BrowserTool, EvalGivesValuesAsTextAndExceptionsAsErrors) {
  ToolBrowser chromium;
  struct Row {
    json script;
    std::string text;
    bool error;
  };
  // Strings come back without quotes, objects as JSON indented by two spaces, and a promise as the
  // value it resolves to. An empty expected text marks the row whose long result is built in the
  // loop, and a null script stands for leaving the field out.
  const std::vector<Row> rows = {
      {"1+1", "2", false},
      {"'abc'", "abc", false},
      {"undefined", "(нет значения)", false},
      {"null", "(нет значения)", false},
      {"({a:1})", "{\n  \"a\": 1\n}", false},
      {"Promise.resolve(5)", "5", false},
      {"'я'.repeat(20005)", std::string(), false},
      {"  ", "не задано поле «script»", true},
      {nullptr, "не задано поле «script»", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script.dump());
    json input = {{"action", "eval"}};
    if (!row.script.is_null()) input["script"] = row.script;
    ToolOutput output = chromium.call(input);
    EXPECT_EQ(output.is_error, row.error) << output.text;
    if (row.text.empty()) {  // cut at 20 000 characters, not bytes
      std::string expected;
      // The script gives 20 005 characters and 20 000 are expected, which is 40 000 bytes as each
      // takes two. Unlike a page text, the cut value carries no note.
      for (int i = 0; i < 20'000; ++i) expected += "я";
      EXPECT_EQ(output.text, expected);
    } else {
      EXPECT_EQ(output.text, row.text);
    }
    EXPECT_TRUE(output.meta.is_null());
  }

  ToolOutput thrown = chromium.call({{"action", "eval"}, {"script", "throw new Error('x')"}});
  EXPECT_TRUE(thrown.is_error);
  // Only the beginning is compared, because the text of a thrown Error may go on with its stack.
  EXPECT_TRUE(thrown.text.starts_with("Error: x")) << thrown.text;
  // A script may throw any value, here a bare string, and the error text made from it is limited
  // to 2 000 characters.
  ToolOutput long_error = chromium.call({{"action", "eval"}, {"script", "throw 'e'.repeat(5000)"}});
  EXPECT_TRUE(long_error.is_error);
  EXPECT_LE(utf8_char_count(long_error.text), 2'000u);
}

TEST(BrowserTool, CloseStartsNothingAndAnUnknownActionOpensTheTabFirst) {
  ToolBrowser chromium;
  // Closing with no browser running counts as success, and the next line makes sure nothing was
  // started for it.
  EXPECT_RESULT(chromium.call({{"action", "close"}}), "Вкладка закрыта.", false);
  EXPECT_FALSE(chromium.running());

  EXPECT_RESULT(chromium.call({{"action", "zoom"}}),
                "неизвестное действие «zoom»: open, snapshot, click, type, back, screenshot, eval, close", true);
  EXPECT_TRUE(chromium.running());
  // Moves the tab off about:blank first. Otherwise the last check would also pass if close had
  // left the old tab in place.
  ASSERT_FALSE(
      chromium.call({{"action", "eval"}, {"script", "location.href = 'data:text/html,<p>away</p>'"}}).is_error);
  EXPECT_RESULT(chromium.call({{"action", "close"}}), "Вкладка закрыта.", false);
  EXPECT_EQ(chromium.call(json::object()).meta["url"], "about:blank");
}

// Opened as binary so that the bytes arrive unchanged. A file that can't be opened gives an empty
// string, on which the callers' comparisons fail or substr throws.
std::string file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(BrowserTool, ScreenshotsAreNumberedPerSessionAndShrunkForTheModel) {
  auto site = make_site();
  ToolBrowser chromium;
  // The key holds characters unfit for a plain file name. The expected names keep only "chat1" of
  // it, followed by the process id and the number of the picture.
  ASSERT_FALSE(chromium.call({{"action", "open"}, {"url", site.url("/")}}, "chat/ä_1").is_error);
  const fs::path shots = chromium.dir / "browser/shots";
  const std::string pid = std::to_string(::getpid());
  const fs::path first = shots / ("chat1-" + pid + "-1.png");
  const fs::path second = shots / ("chat1-" + pid + "-2.png");

  ToolOutput shot = chromium.call({{"action", "screenshot"}}, "chat/ä_1");
  EXPECT_RESULT(shot, "Снимок страницы " + site.url("/") + " показан пользователю (файл " + first.string() + ").",
                false);
  EXPECT_EQ(shot.meta.dump(), json({{"image", first.string()}, {"url", site.url("/")}}).dump());
  // A PNG starts with one non-ASCII byte and then the letters "PNG", hence the offset of 1.
  EXPECT_EQ(file_bytes(first).substr(1, 3), "PNG");
  ASSERT_FALSE(chromium.call({{"action", "screenshot"}}, "chat/ä_1").is_error);
  EXPECT_TRUE(fs::exists(second));

  // Closing the browser starts the numbering again at 1, so the next picture overwrites the first
  // file. The path alone could not show that, which is why the time of writing is compared too.
  const auto before = fs::last_write_time(first);
  browser_close(*chromium.browser);
  ToolOutput again = chromium.call({{"action", "screenshot"}}, "chat/ä_1");
  EXPECT_EQ(again.meta["image"], first.string()) << again.text;
  EXPECT_NE(fs::last_write_time(first), before);

  // The model's copy: the picture fitted and stored as a JPEG attachment.
  const fs::path attachments = chromium.dir / "attachments";
  Result<PagePicture> picture = save_page_screenshot(attachments, first);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->attachment.name, "page.jpg");
  EXPECT_EQ(picture->attachment.mime, "image/jpeg");
  // The PNG's own size, from its header, fitted into 1280 × 800.
  const std::string png = file_bytes(first);
  // In a PNG the 8-byte signature and the 8 bytes of length and type of the first chunk are
  // followed by the width at offset 16 and the height at 20, high byte first. The cast to uint8_t
  // matters because char may be signed, and a byte from 0x80 up would otherwise spread its sign
  // over the higher bits.
  auto big_endian = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // The smallest factor wins and 1.0 keeps small pictures from being enlarged. A picture of 1600 ×
  // 1000 would get min(1, 0.8, 0.8) and become 1280 × 800.
  const double scale = std::min({1.0, 1280.0 / big_endian(16), 800.0 / big_endian(20)});
  EXPECT_EQ(picture->width, std::uint32_t(std::lround(big_endian(16) * scale)));
  EXPECT_EQ(picture->height, std::uint32_t(std::lround(big_endian(20) * scale)));
  // FF D8 are the two bytes every JPEG begins with.
  EXPECT_EQ(file_bytes(picture->attachment.path).substr(0, 2), "\xFF\xD8");

  // A file that can't be read and one whose bytes are no picture give errors with different
  // beginnings.
  Result<PagePicture> unreadable = save_page_screenshot(attachments, shots / "none.png");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("снимок не читается: ")) << unreadable.error();
  testing::write_file(shots / "bad.png", "not a picture");
  Result<PagePicture> bad = save_page_screenshot(attachments, shots / "bad.png");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("снимок: ")) << bad.error();
}

TEST(BrowserTool, ALoadThatNeverEndsAndTwoChatsAtTheLockWithAStop) {
  // The page is there at once, but its picture never comes, so it never finishes loading.
  testing::FakeHttpServer* held = nullptr;
  // The /hang handler needs the server it belongs to, which is still being constructed here. It
  // therefore captures the pointer by reference, and the pointer is set below before the first
  // request arrives.
  testing::FakeHttpServer slow([&held](httplib::Server& server) {
    page(server, "/slow",
         "<html><head><title>Slow</title></head><body><p>first part</p><img src='/hang'></body></html>");
    server.Get("/hang", [&held](const httplib::Request&, httplib::Response& response) {
      held->hold(60s);
      response.set_content("", "image/png");
    });
  });
  held = &slow;
  BrowserTimings timings;
  // Long enough to outlast the checks at the lock, which need 300 + 200 ms while chat-a is still
  // waiting, and short enough that the first open soon gives up on the picture.
  timings.page_ready_limit = 1500ms;
  ToolBrowser chromium(timings);

  // Reaching the limit is not an error: the call shows what the page has so far.
  ToolOutput partial = chromium.call({{"action", "open"}, {"url", slow.url("/slow")}}, "chat-a");
  EXPECT_FALSE(partial.is_error) << partial.text;
  EXPECT_NE(partial.text.find("first part"), std::string::npos) << partial.text;
  // Gives chat-b a tab with a title of its own beforehand, so that its later answer can be told
  // from chat-a's page.
  ASSERT_FALSE(chromium.call({{"action", "eval"}, {"script", "document.title = 'B', 1"}}, "chat-b").is_error);

  // chat-a waits for its page again (it still loads) while chat-b's call waits for the lock.
  std::stop_source stop_a;
  // The future of std::async waits in its destructor for the call to finish, so even when an
  // assertion leaves the test early the call can't outlive the browser declared above.
  auto call_a = std::async(std::launch::async, [&] {
    return chromium.call({{"action", "open"}, {"url", slow.url("/slow")}}, "chat-a", stop_a.get_token());
  });
  // Lets chat-a take the lock before chat-b asks for it.
  std::this_thread::sleep_for(300ms);
  auto call_b = std::async(std::launch::async, [&] { return chromium.call(json::object(), "chat-b"); });
  EXPECT_EQ(call_b.wait_for(200ms), std::future_status::timeout) << "chat-b ran while chat-a held the browser";
  stop_a.request_stop();
  ASSERT_EQ(call_a.wait_for(30s), std::future_status::ready);
  // A stopped call returns an ordinary error result with the text of rt::Cancelled; the exception
  // does not reach the caller.
  EXPECT_RESULT(call_a.get(), rt::Cancelled().what(), true);
  ASSERT_EQ(call_b.wait_for(30s), std::future_status::ready);
  ToolOutput b = call_b.get();
  EXPECT_EQ(b.meta["title"], "B") << b.text;
  // The stop ended only the wait: chat-a's tab is still there, on the slow page.
  EXPECT_EQ(chromium.call(json::object(), "chat-a").meta["title"], "Slow");
}

// Every page a call would show is judged by where the tab landed, not by what was asked: here the
// turn allows nothing beyond the tab's own "open" calls, as the default mode without rules does.
// Each attack leads the tab from the allowed site to the other server's secret page and must be
// refused without its text; its twin stays on the site and is shown as before.
TEST(BrowserTool, APageReachedOtherThanByOpenIsJudgedByItsAddress) {
  // The second server differs from the site by its port. Its GET and POST answers both contain the
  // same word, so one search finds either.
  testing::FakeHttpServer secret([](httplib::Server& server) {
    page(server, "/secret", html("<p>TOPSECRET</p>"));
    server.Post("/secret", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(html("<p>TOPSECRET posted</p>"), "text/html");
    });
  });
  // Declared before the site because the redirect handler refers to it by reference for as long as
  // that server runs.
  const std::string target = secret.url("/secret");
  testing::FakeHttpServer site([&](httplib::Server& server) {
    server.Get("/to-secret", [&](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(target);
    });
    server.Get("/to-home",
               [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/home"); });
    page(server, "/home", html("<p>home page</p>"));
    page(server, "/links", html("<a href='" + target + "'>away</a> <a href='/home'>stay</a>"));
    page(server, "/form-away", html("<form method=post action='" + target + "'><input name=q></form>"));
    page(server, "/form-here", html("<form action='/home'><input name=q></form>"));
    // It moves on by itself once the open has shown it.
    page(server, "/later", html("<p>waiting</p><script>setTimeout(() => location = '" + target + "', 1500)</script>"));
  });
  ToolBrowser chromium;
  // Refuses every address it is asked about, so a page can be shown only on the strength of the
  // tab's own open.
  chromium.gate.may_show = [](const std::string&) { return false; };

  // A step's input, and what its result shows ("" when it is refused). The input "wait" gives
  // the page time to move by itself.
  struct Step {
    json input;
    std::string shown;
  };
  struct Row {
    std::string name;
    std::string start;  // the path on the site that the tab opens first
    std::string opened;
    std::vector<Step> steps;
  };
  const Step wait{"wait", ""};
  const json back = {{"action", "back"}};
  // The row's name is also the chat key, so each row has a fresh tab and a history of its own. In
  // /links element 1 leads away and element 2 stays on the site.
  const std::vector<Row> rows = {
      {"redirect", "/to-secret", "", {}},
      {"redirect-twin", "/to-home", "home page", {}},
      {"click", "/links", "away", {{{{"action", "click"}, {"index", 1}}, ""}}},
      {"click-twin", "/links", "away", {{{{"action", "click"}, {"index", 2}}, "home page"}}},
      {"submit", "/form-away", "Адрес:", {{{{"action", "type"}, {"index", 1}, {"text", "x"}, {"submit", true}}, ""}}},
      {"submit-twin",
       "/form-here",
       "Адрес:",
       {{{{"action", "type"}, {"index", 1}, {"text", "x"}, {"submit", true}}, "home page"}}},
      // Refused once, the page is left; going back to it is refused again.
      {"back", "/links", "away", {{{{"action", "click"}, {"index", 1}}, ""}, {back, ""}}},
      {"back-twin", "/links", "away", {{{{"action", "click"}, {"index", 2}}, "home page"}, {back, "stay"}}},
      {"script",
       "/links",
       "away",
       {{{{"action", "eval"}, {"script", "setTimeout(() => location = '" + target + "', 500); 1"}}, "1"},
        wait,
        {{{"action", "snapshot"}}, ""}}},
      {"later-snapshot", "/later", "waiting", {wait, {{{"action", "snapshot"}}, ""}}},
      {"later-screenshot", "/later", "waiting", {wait, {{{"action", "screenshot"}}, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each result is kept with the text expected of it and checked once all steps of the row are
    // done.
    std::vector<std::pair<ToolOutput, std::string>> results;
    results.emplace_back(chromium.call({{"action", "open"}, {"url", site.url(row.start)}}, row.name), row.opened);
    for (const Step& step : row.steps) {
      if (step.input == "wait") {
        // Longer than both timers in the pages, 1500 ms in /later and 500 ms in the script row, so
        // the tab has moved before the next look.
        std::this_thread::sleep_for(3s);
        continue;
      }
      results.emplace_back(chromium.call(step.input, row.name), step.shown);
    }
    for (const auto& [output, shown] : results) {
      // Searched in refusals as well, because an error text could also carry the page's content.
      EXPECT_EQ(output.text.find("TOPSECRET"), std::string::npos) << output.text;
      if (shown.empty()) {
        EXPECT_TRUE(output.is_error) << output.text;
        // The refusal names where the tab landed: for the redirect row that is the target, not the
        // /to-secret that was asked for.
        EXPECT_TRUE(output.text.starts_with("Браузер оказался на " + target)) << output.text;
      } else {
        EXPECT_FALSE(output.is_error) << output.text;
        EXPECT_NE(output.text.find(shown), std::string::npos) << output.text;
      }
    }
    // A refused page is not left in the tab for a later look.
    if (results.back().second.empty()) {
      EXPECT_EQ(chromium.call(json::object(), row.name).meta["url"], "about:blank");
    }
  }
}

// Files that pages hand over are saved only when the turn lets them.
TEST(BrowserTool, DownloadsOnlyWhereTheTurnAllowsThem) {
  testing::FakeHttpServer site([](httplib::Server& server) {
    page(server, "/", html("<a href='/one.desktop'>one</a> <a href='/two.desktop'>two</a>"));
    for (const char* name : {"one", "two"}) {
      server.Get(std::string("/") + name + ".desktop", [name](const httplib::Request&, httplib::Response& response) {
        // The attachment header makes chromium download the answer instead of showing it, so the
        // tab stays on the page and the second link keeps its number.
        response.set_header("Content-Disposition", std::string("attachment; filename=") + name + ".desktop");
        response.set_content("[Desktop Entry]\n", "application/octet-stream");
      });
    }
  });
  ToolBrowser chromium;
  const fs::path downloads = chromium.dir / "home/Downloads";
  ASSERT_FALSE(chromium.call({{"action", "open"}, {"url", site.url("/")}}).is_error);
  // With downloads off the click itself still succeeds; what must not happen is that the file
  // appears.
  ASSERT_FALSE(chromium.call({{"action", "click"}, {"index", 1}}).is_error);
  // Changed between two calls on the same open tab, so the permission has to be applied for each
  // call and not only when the browser starts.
  chromium.gate.downloads = true;
  ASSERT_FALSE(chromium.call({{"action", "click"}, {"index", 2}}).is_error);
  // The file may arrive after the click has returned, so it is waited for, at most 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(downloads / "two.desktop") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(downloads / "two.desktop")) << "an allowed download was not saved";
  // Checked last on purpose: the file asked for later has already arrived by then, so the first
  // one has had its time to appear.
  EXPECT_FALSE(fs::exists(downloads / "one.desktop")) << "a download was saved unasked";
}

}  // namespace
}  // namespace velmo
