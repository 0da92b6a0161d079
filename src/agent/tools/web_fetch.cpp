/*
 * Opens a web address and hands its text to the model. web_fetch_call checks the input and passes
 * the parsed URL to fetch_page, which makes one request at a time: look up the host, check its
 * addresses, build a client for the chosen one, open the URL. A redirect starts that sequence over
 * with the new URL, so no check carries over from one host to the next. The last response becomes
 * a FetchedPage, which page_result turns into text, or into an error when the status or content
 * type does not fit.
 */
#include "agent/tools/web_fetch.hpp"

#include "agent/tools/html_to_text.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_result.hpp"
#include "agent/tools/url_host.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "http/client.hpp"
#include "http/status_text.hpp"
#include "runtime/task.hpp"
#include "site/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

namespace {

constexpr int kMaxRedirects = 5;
constexpr std::chrono::seconds kRequestLimit(30);
constexpr std::string_view kFetchUserAgent = "Mozilla/5.0 (compatible; Velmo-Agent)";
constexpr std::size_t kBodyLimit = 2097152;  // reading stops once more than this has arrived
constexpr std::size_t kTextLimit = 60000;    // characters

// A page as the last request brought it.
struct FetchedPage {
  std::string url;
  int status = 0;
  std::string content_type;  // lower case; empty when missing or not printable
  std::string body;
};

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Printable ASCII and tab only.
bool is_visible_ascii(std::string_view text) {
  // A byte above 126 fails whether char is signed (it is negative then) or not, so UTF-8 text
  // outside ASCII is refused.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return lower;
}

// The host's addresses: a literal itself, a name through the policy on the pool, which the
// call's stop leaves behind.
Result<std::vector<IpAddress>> addresses_of(const std::string& host, int port, const WebFetchOptions& options,
                                            std::stop_token stop) {
  if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
  // The task owns copies of the host and port and a share of the policy, because after a stop it
  // can outlive this call and its references.
  auto lookup =
      rt::spawn("web-fetch-dns", [policy = options.addresses, host, port] { return policy->resolve(host, port); });
  auto joined = lookup.join(stop);
  if (!joined) return fail(rt::Cancelled().what());
  if (!joined->ok()) return fail(fmt::format("сервер {} не найден: {}", host, joined->error_text()));
  return std::move(*joined).value();
}

// The one address the connection may use: the first public one, when none is internal.
Result<IpAddress> checked_address(const std::string& host, const std::vector<IpAddress>& addresses,
                                  const AddressPolicy& policy) {
  const auto is_public = [&](const IpAddress& address) { return !policy.is_internal(address); };
  const auto first_public = std::find_if(addresses.begin(), addresses.end(), is_public);
  if (first_public == addresses.end())
    return fail(fmt::format(
        "{} — адрес во внутренней сети; такие страницы агент не открывает (для своих серверов — curl через Bash)",
        host));
  // A name with one public and one internal address passes the test above and is refused here, so
  // the order of the addresses does not matter.
  if (!std::all_of(addresses.begin(), addresses.end(), is_public))
    return fail(fmt::format("{} указывает и на внутреннюю сеть — не открываю", host));
  return *first_public;
}

// A client for one request: the fetch settings, direct (through a proxy the proxy would resolve
// the name and the check above would mean nothing), the host pinned to the checked address.
Result<http::Client> fetch_client(const std::string& host, int port, const IpAddress& address,
                                  const WebFetchOptions& options) {
  http::ClientSettings settings;
  settings.user_agent = std::string(kFetchUserAgent);
  settings.request_limit = kRequestLimit;
  // Redirects come back as plain responses so that fetch_page can check the next host before
  // connecting to it.
  settings.redirects = http::RedirectMode::HandBack;
  settings.proxy = http::ProxyMode::None;
  settings.body_limit = http::kNoBodyLimit;  // reading stops here, past kBodyLimit
  settings.ca_file = options.ca_file;
  // The pin makes the connection use the checked address rather than a second lookup, whose answer
  // could differ. A literal host has no name to pin.
  if (!IpAddress::parse(host)) settings.pin = http::HostPin{host, port, address.text()};
  return http::Client::create(std::move(settings));
}

// Where a 3xx response leads.
Result<Url> redirect_target(const Url& current, const http::ResponseHead& head) {
  const auto location = head.header("Location");
  std::optional<Url> target;
  // A relative Location is resolved against the current URL first; the scheme is tested on the
  // result, so a redirect to another scheme also fails.
  if (location && is_visible_ascii(*location)) target = resolve_reference(current, *location);
  if (!target) return fail(fmt::format("перенаправление без адреса ({})", http::status_text(head.status)));
  if (!is_web_scheme(target->scheme)) return fail("перенаправление не на http(s)");
  return *target;
}

Result<std::string> read_body(http::Response& response) {
  std::string body;
  // The size is tested before each read, so the body can pass the limit by part of one chunk; a
  // longer page is cut there rather than refused. A chunk result without a value marks the end of
  // the body.
  while (body.size() <= kBodyLimit) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(fmt::format("страница оборвалась: {}", chunk.error().message));
    if (!*chunk) break;
    body += **chunk;
  }
  return body;
}

// The requests of one call: each target's addresses checked, then fetched through the pin, until
// a response that is not a redirect.
Result<FetchedPage> fetch_page(Url current, const WebFetchOptions& options, std::stop_token stop) {
  for (int redirects = 0;; ++redirects) {
    // The counter is 0 for the first request, so with a limit of 5 six requests can go out and a
    // seventh is refused.
    if (redirects > kMaxRedirects) return fail("слишком много перенаправлений");
    if (!current.host || current.host->empty()) return fail("в ссылке нет сервера");
    const std::string& host = *current.host;
    const int port = url_port(current);
    const std::vector<IpAddress> addresses = TRY(addresses_of(host, port, options, stop));
    const IpAddress address = TRY(checked_address(host, addresses, *options.addresses));
    const http::Client client = TRY(fetch_client(host, port, address, options));
    auto response = client.open(http::Request{.url = current.text}, stop);
    if (!response) return fail(fmt::format("не удалось открыть {}: {}", current.text, response.error().message));
    const http::ResponseHead& head = response->head();
    // Any 3xx status counts, so one without a usable Location ends the fetch with an error instead
    // of showing its body.
    if (head.status >= 300 && head.status <= 399) {
      current = TRY(redirect_target(current, head));
      continue;
    }
    const auto content_type = head.header("Content-Type");
    FetchedPage page{current.text, head.status, "", ""};
    // A type with other bytes stays empty, which is_text_type later accepts as text.
    if (content_type && is_visible_ascii(*content_type)) page.content_type = ascii_lower(*content_type);
    page.body = TRY(read_body(*response));
    return page;
  }
}

// A type that names html settles it; for other types except JSON, the first character after white
// space decides. So text/plain or XML that starts with "<" is converted as HTML too.
bool looks_like_html(std::string_view content_type, std::string_view text) {
  if (content_type.find("html") != std::string_view::npos) return true;
  return content_type.find("json") == std::string_view::npos && trim_unicode_start(text).starts_with('<');
}

// A missing type counts as text. The kinds are searched anywhere in the type, so
// "application/ld+json" matches "json".
bool is_text_type(std::string_view content_type) {
  static constexpr std::string_view kTextKinds[] = {"json", "xml", "javascript"};
  return content_type.empty() || content_type.starts_with("text/") ||
         std::any_of(std::begin(kTextKinds), std::end(kTextKinds),
                     [&](std::string_view kind) { return content_type.find(kind) != std::string_view::npos; });
}

ToolOutput page_result(const FetchedPage& page) {
  if (page.status < 200 || page.status > 299) {
    ToolOutput output = tool_error_result(fmt::format("сервер ответил {}", http::status_text(page.status)));
    output.meta = {{"url", page.url}, {"status", page.status}};
    return output;
  }
  std::string text = utf8_lossy(page.body);
  if (looks_like_html(page.content_type, text)) {
    text = html_to_text(text);
  } else if (!is_text_type(page.content_type)) {
    return tool_error_result(
        fmt::format("это не текст ({}) — скачайте файл командой и прочитайте его", page.content_type));
  }
  // Counted before the cut: for a text of 70000 characters, meta says 70000 while 60000 are shown,
  // followed by the cut mark.
  const std::size_t chars = utf8_char_count(text);
  std::string shown = fmt::format("{}\n\n{}", page.url, utf8_first_chars(text, kTextLimit));
  if (chars > kTextLimit) shown += "\n… [страница обрезана]";
  ToolOutput output = tool_text_result(shown);
  output.meta = {{"url", page.url}, {"status", page.status}, {"chars", chars}};
  return output;
}

}  // namespace

ToolOutput web_fetch_call(const nlohmann::json& input, std::stop_token stop, const WebFetchOptions& options) {
  auto text = json_required_str(input, "url");
  if (!text) return tool_error_result(text.error());
  auto url = parse_url(trim_unicode(*text));
  if (!url || !is_web_scheme(url->scheme)) return tool_error_result("нужна ссылка http(s)://…");
  auto page = fetch_page(std::move(*url), options, stop);
  // Tested before the page's own result, so that a stopped call gives the cancellation text
  // whether the fetch failed or had just finished.
  if (stop.stop_requested()) return tool_error_result(rt::Cancelled().what());
  if (!page) return tool_error_result(page.error());
  return page_result(*page);
}

}  // namespace velmo::tools
