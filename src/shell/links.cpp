// Routing of navigations, new-window requests, external links and deep links.
#include "shell/links.hpp"

#include "common/read_json.hpp"
#include "config/local_pages.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/schemes.hpp"
#include "downloads/downloads.hpp"
#include "shell/notifications.hpp"
#include "shell/windows.hpp"
#include "site/site.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>

namespace velmo {

namespace {

constexpr std::string_view refused_address = "этот адрес приложение не открывает";

bool is_one_of(std::string_view scheme, std::initializer_list<std::string_view> schemes) {
  return std::ranges::find(schemes, scheme) != schemes.end();
}

// Schemes whose links the user's default programs open.
bool is_external_scheme(std::string_view scheme) { return is_one_of(scheme, {"tel", "http", "https", "mailto"}); }

// Schemes that may be shown inside a web view whatever the address.
bool is_inline_scheme(std::string_view scheme) {
  return is_one_of(scheme, {desktop::interface_scheme, "blob", "data", "about"});
}

// A web address of the application's own pages: only the development server of a development
// build (the embedded interface has a scheme of its own).
bool is_local_page(std::string_view url) { return LocalPages::for_this_build().contains(url); }

// The URLs of a deep-link event, or none unless the payload is an array of valid URLs.
std::optional<std::vector<Url>> deep_link_urls(const nlohmann::json& payload) {
  nlohmann::json parsed;
  if (payload.is_string()) {
    const auto& text = payload.get_ref<const std::string&>();
    auto read = read_json(text, {.max_bytes = text.size()});
    if (!read) return std::nullopt;
    parsed = std::move(read->value);
  } else {
    parsed = payload;
  }
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Url> urls;
  for (const auto& item : parsed) {
    if (!item.is_string()) return std::nullopt;
    auto url = parse_url(item.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace

desktop::WindowOptions add_webview_handlers(desktop::WindowOptions options, const desktop::AppHandle& app) {
  Url site = configured_site().value_or(Url{});
  std::shared_ptr<desktop::Opener> opener = app.services().opener;
  options.on_navigation = [site, opener](const std::string& url) { return route_navigation(site, *opener, url); };
  options.on_new_window = [opener](const std::string& url) { route_new_window(*opener, url); };
  // The window's options live as long as the application: the handler must not keep it alive.
  options.on_download = [weak = app.downgrade()](desktop::DownloadEvent& event) {
    auto app = weak.upgrade();
    return app && handle_download(*app, event, show_notification);
  };
  return options;
}

bool route_navigation(const Url& site, desktop::Opener& opener, std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  if (is_inline_scheme(url->scheme)) return true;
  if (url->scheme == "http" || url->scheme == "https") {
    if (is_local_page(url->text) || same_site(site, *url)) return true;
    (void)opener.open_url(url->text);
    return false;
  }
  if (url->scheme == "tel" || url->scheme == "mailto") (void)opener.open_url(url->text);
  return false;
}

void route_new_window(desktop::Opener& opener, std::string_view text) {
  auto url = parse_url(text);
  if (url && is_external_scheme(url->scheme)) (void)opener.open_url(url->text);
}

Status open_external(const desktop::AppHandle& app, std::string_view text) {
  auto url = parse_url(text);
  if (!url || !is_external_scheme(url->scheme)) return fail(std::string(refused_address));
  return app.services().opener->open_url(url->text);
}

void handle_deep_link_urls(const desktop::AppHandle& app, const nlohmann::json& payload) {
  auto urls = deep_link_urls(payload);
  if (!urls) return;
  for (const Url& url : *urls) {
    if (auto route = deep_link_path(url)) open_in_main(app, *route);
  }
}

void on_second_instance(const desktop::AppHandle& app, const std::vector<std::string>&, const std::filesystem::path&) {
  show_main_window(app);
}

}  // namespace velmo
