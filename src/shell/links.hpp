// Where links go: the web views keep only the application's own pages and the service's site;
// other web addresses, mail and phone links go to the user's default programs; everything else
// is dropped. Deep links of the program's own scheme become routes that the main window opens.
#pragma once

#include "common/result.hpp"
#include "site/url.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class AppHandle;
class Opener;
struct WindowOptions;
}  // namespace desktop

namespace velmo {

// Attaches the navigation, new-window and download handlers to a window about to be built. The
// site's address is read once, here. Downloads go to handle_download, which announces their end
// with show_notification.
desktop::WindowOptions add_webview_handlers(desktop::WindowOptions options, const desktop::AppHandle& app);

// Whether a web view may load `url`. Web addresses off the site and mail and phone links are
// handed to the opener (its failure is ignored) and refused; the attachments scheme, "file" and
// every other scheme are refused without opening anything.
bool route_navigation(const Url& site, desktop::Opener& opener, std::string_view url);

// A page asked for a new window: web, mail and phone links go to the opener; no window is made.
void route_new_window(desktop::Opener& opener, std::string_view url);

// The command open_external: hands a web, mail or phone link to the opener. Fails with
// "этот адрес приложение не открывает" for anything else, or with the opener's text.
[[nodiscard]] Status open_external(const desktop::AppHandle& app, std::string_view url);

// Listener of the deep-link event: a JSON array of URLs (or its text). Each URL with a route is
// opened in the main window, in order; a payload that is not such an array changes nothing.
void handle_deep_link_urls(const desktop::AppHandle& app, const nlohmann::json& payload);

// A second launch of the program was forwarded here: the main window comes forward. Its
// arguments and folder are not used; its deep links arrive through the deep-link event.
void on_second_instance(const desktop::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::filesystem::path& working_folder);

}  // namespace velmo
