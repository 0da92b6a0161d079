// The add-ons of the shell on Linux.
#include "addons/addons.hpp"

#include "addons/single_instance.hpp"
#include "addons/window_state.hpp"
#include "common/user_folders.hpp"
#include "desktop/launch_urls.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <unistd.h>

namespace velmo {

namespace {

using desktop::Accelerator;
using desktop::Addon;
using desktop::AppHandle;
using desktop::RunEvent;
using desktop::ShortcutState;

// A string_view need not end in a zero byte, so its length goes along as the precision, which
// printf takes as an int.
void report(std::string_view addon, const std::string& text) {
  std::fprintf(stderr, "%.*s: %s\n", int(addon.size()), addon.data(), text.c_str());
}

// Compares without regard to case and needs the colon right after the scheme: for "velmo",
// "VELMO:open" matches, while "velmo" and "velmox:open" do not. The length check comes first, as
// it keeps the look at the colon inside the string. The casts are needed because tolower is
// undefined for negative char values.
bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return false;
    }
  }
  return true;
}

// --- deep links ---

class DeepLinkAddon : public Addon {
 public:
  DeepLinkAddon(std::string identifier, std::string product_name, std::vector<std::string> schemes)
      : m_identifier(std::move(identifier)), m_product_name(std::move(product_name)), m_schemes(std::move(schemes)) {}

  std::string_view name() const override { return "deep-link"; }

  Status initialize(const AppHandle&) override {
    // A desktop without a writable home still runs the program; only new links cannot reach it.
    auto executable = platform::own_executable();
    // A failure to find the executable is turned into the same Status as a failed registration, so
    // one line reports both. Registration runs at each start, which lets the entry follow a
    // program that was moved.
    auto registered = executable ? register_deep_links(m_identifier, m_product_name, *executable, m_schemes)
                                 : Status(std::unexpected(executable.error()));
    if (!registered) report(name(), registered.error());
    return {};
  }

  // URLs of a later launch arrive as one event with the list of URLs.
  void forward(const AppHandle& app, const std::vector<std::string>& arguments) const {
    // The arguments must still begin with the program's name, since deep_link_urls skips the first
    // one. Without a matching URL no event is sent at all.
    auto urls = deep_link_urls(arguments, m_schemes);
    if (!urls.empty()) (void)app.emit(desktop::deep_link_event, urls);
  }

 private:
  std::string m_identifier;
  std::string m_product_name;
  std::vector<std::string> m_schemes;
};

// --- single instance ---

class SingleInstanceAddon : public Addon {
 public:
  SingleInstanceAddon(std::string identifier, std::vector<std::string> arguments, SecondInstanceHandler handler,
                      std::shared_ptr<DeepLinkAddon> deep_links)
      : m_identifier(std::move(identifier)), m_arguments(std::move(arguments)), m_handler(std::move(handler)),
        m_deep_links(std::move(deep_links)) {}

  std::string_view name() const override { return "single-instance"; }

  // Ends in one of four ways: no runtime folder, and the program runs on with m_instance empty; an
  // error of the claim, which is returned to the caller; a claim won, with m_instance set; or a
  // launch handed over, where the process ends inside this call.
  Status initialize(const AppHandle& app) override {
    auto folder = SingleInstance::runtime_folder(m_identifier);
    if (!folder) {
      // A socket in a place that other users can reach could be faked: the program runs on
      // without the hand-over, as a launch of its own, rather than not at all.
      report("единственный экземпляр", fmt::format("передача повторных запусков отключена — {}", folder.error()));
      return {};
    }
    // With an error code current_path does not throw; if the folder was deleted, say, the path is
    // empty and the launch is still handed over.
    std::error_code error;
    Launch launch{m_arguments, std::filesystem::current_path(error).string()};
    // Captures copies and not `this`, so the callback does not depend on how long the add-on
    // lives. The work is passed to the main thread as one task, in which the handler runs before
    // the deep-link event is sent.
    auto receive = [app, handler = m_handler, deep_links = m_deep_links](Launch later) {
      app.run_on_main([app, handler, deep_links, later = std::move(later)] {
        if (handler) handler(app, later.arguments, later.folder);
        // A deep link that started the later launch reaches this instance only this way.
        if (deep_links) deep_links->forward(app, later.arguments);
      });
    };
    m_instance = TRY(SingleInstance::claim(*folder, m_identifier, launch, std::move(receive)));
    if (!m_instance) {
      // Handed over: this launch ends here, before it shows anything.
      std::fflush(stdout);
      // _exit runs no destructors and no exit handlers and does not flush stdio, so both streams
      // are flushed by hand; buffered output would be lost otherwise.
      std::fflush(stderr);
      ::_exit(0);
    }
    return {};
  }

  void on_run_event(const AppHandle&, const RunEvent& event) override {
    // m_instance is empty when the program runs without a runtime folder.
    if (event.kind == RunEvent::Kind::exit && m_instance) m_instance->stop();
  }

 private:
  std::string m_identifier;
  std::vector<std::string> m_arguments;
  SecondInstanceHandler m_handler;
  // The same object that SharedAddon gives to the builder, so later launches are matched against
  // the schemes that were registered.
  std::shared_ptr<DeepLinkAddon> m_deep_links;
  std::unique_ptr<SingleInstance> m_instance;
};

// Shares one add-on object between the builder and another add-on that calls it.
class SharedAddon : public Addon {
 public:
  // The builder takes sole ownership of what it is given, while the deep-link add-on is also
  // needed by SingleInstanceAddon. This wrapper is what the builder owns; it passes on the name,
  // initialize and on_run_event. An add-on that overrides another hook, such as adjust_window,
  // would need that hook passed on here too.
  explicit SharedAddon(std::shared_ptr<Addon> addon) : m_addon(std::move(addon)) {}
  std::string_view name() const override { return m_addon->name(); }
  Status initialize(const AppHandle& app) override { return m_addon->initialize(app); }
  void on_run_event(const AppHandle& app, const RunEvent& event) override { m_addon->on_run_event(app, event); }

 private:
  std::shared_ptr<Addon> m_addon;
};

// --- window state ---

// Windows start where they were left (the store's saved geometry) and their geometry is saved
// when the application exits; never their visibility, never an excluded window.
class WindowStateAddon : public Addon {
 public:
  explicit WindowStateAddon(std::shared_ptr<WindowStateStore> store) : m_store(std::move(store)) {}

  std::string_view name() const override { return "window-state"; }

  void adjust_window(desktop::WindowOptions& options) override {
    auto saved = m_store->find(options.label);
    // A window with nothing saved keeps the options its creator gave.
    if (!saved) return;
    // has_position can be set without a check, because on_run_event stores no geometry that lacks
    // a position.
    options.restore = desktop::WindowGeometry{.x = saved->x,
                                              .y = saved->y,
                                              .width = saved->width,
                                              .height = saved->height,
                                              .has_position = true,
                                              .maximized = saved->maximized,
                                              .fullscreen = saved->fullscreen,
                                              .decorated = saved->decorated};
  }

  // Run on the main thread at exit, before the application's own handler.
  void on_run_event(const AppHandle& app, const RunEvent& event) override {
    if (event.kind != RunEvent::Kind::exit) return;
    for (const auto& window : app.windows()) {
      if (m_store->is_excluded(window.label())) continue;
      auto geometry = window.geometry();
      // A window that cannot tell its place or has no size is passed over without an update, so a
      // bad reading at exit does not replace the geometry stored earlier.
      if (!geometry || !geometry->has_position || geometry->width <= 0 || geometry->height <= 0) continue;
      m_store->update(window.label(), SavedWindow{.x = geometry->x,
                                                  .y = geometry->y,
                                                  .width = geometry->width,
                                                  .height = geometry->height,
                                                  .maximized = geometry->maximized,
                                                  .fullscreen = geometry->fullscreen,
                                                  .decorated = geometry->decorated});
    }
    // One write after the loop covers all windows. A failure is only reported, as the program is
    // already on its way out.
    if (auto saved = m_store->save(); !saved) report(name(), saved.error());
  }

 private:
  std::shared_ptr<WindowStateStore> m_store;
};

// --- add-ons whose part in the pages is a script ---

class PageScriptAddon : public Addon {
 public:
  PageScriptAddon(std::string name, std::string script) : m_name(std::move(name)), m_script(std::move(script)) {}
  std::string_view name() const override { return m_name; }
  // Appends rather than assigns: three add-ons of this class each put their own script into the
  // same window.
  void adjust_window(desktop::WindowOptions& options) override { options.page_scripts.push_back(m_script); }

 private:
  std::string m_name;
  std::string m_script;
};

// --- launch at login, global shortcut ---

class NamedAddon : public Addon {
 public:
  // Only gives a name to the builder. The work of launching at login is in the autostart service,
  // which install_addons sets directly.
  explicit NamedAddon(std::string name) : m_name(std::move(name)) {}
  std::string_view name() const override { return m_name; }

 private:
  std::string m_name;
};

class ShortcutAddon : public Addon {
 public:
  explicit ShortcutAddon(ShortcutHandler handler) : m_handler(std::move(handler)) {}
  std::string_view name() const override { return "global-shortcut"; }
  Status initialize(const AppHandle& app) override {
    const auto& shortcut = app.services().global_shortcut;
    // Unlike a failed deep-link registration, a missing service is returned as an error and not
    // merely reported.
    if (!shortcut) return fail("no global-shortcut service");
    // The callback holds its own copies of the application handle and the handler. With an empty
    // handler the shortcut is still received and nothing happens.
    shortcut->set_handler([app, handler = m_handler](const Accelerator& accelerator, ShortcutState state) {
      if (handler) handler(app, accelerator, state);
    });
    return {};
  }

 private:
  ShortcutHandler m_handler;
};

// The calls the add-on scripts make use ids far above those of the interface's own wrapper, so
// that their answers never meet its calls; nothing waits for those answers.
constexpr const char* script_prelude = R"js(
  const post = (cmd, payload) => {
    if (!window.__velmoIpc) return;
    window.__velmoIpc.post(JSON.stringify({ id: nextId++, cmd, payload }));
  };)js";

} // namespace

std::string notification_page_script() {
  // fmt reads this text, so the script's own braces are doubled; the prelude comes in as an
  // argument and keeps single ones. The prelude uses nextId, which each script has to declare. The
  // three scripts start at 2^52, 2^52 + 2^40 and 2^52 + 2^41: their ids stay apart for 2^40 calls
  // and remain below 2^53, up to which a JavaScript number holds every integer exactly.
  return fmt::format(R"js((() => {{
  "use strict";
  let nextId = 2 ** 52;{prelude}
  let permission = "default";
  class Notification extends EventTarget {{
    constructor(title, options = {{}}) {{
      super();
      this.title = String(title);
      this.body = options.body === undefined ? "" : String(options.body);
      this.icon = options.icon === undefined ? "" : String(options.icon);
      this.tag = options.tag === undefined ? "" : String(options.tag);
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      post("plugin:notification|notify", {{ options: {{ title: this.title, body: this.body, icon: this.icon }} }});
    }}
    static get permission() {{
      return permission;
    }}
    static requestPermission() {{
      post("plugin:notification|request_permission", {{}});
      permission = "denied";
      return Promise.resolve(permission);
    }}
    close() {{}}
  }}
  Object.defineProperty(window, "Notification", {{ value: Notification, writable: true, configurable: true }});
}})();
)js",
                     fmt::arg("prelude", script_prelude));
}

std::string opener_page_script() {
  // Listens on the window in the bubbling phase, so handlers on the page's elements run first and
  // a click they cancelled is left alone. composedPath also finds a link around the clicked node
  // or inside an open shadow tree. Only a click meant for a new window is taken: target _blank,
  // from the link or else from the base element, or Ctrl or Shift held. A Ctrl+click on an https:
  // link is cancelled and posted; the same click on a file: link fails the scheme test and stays
  // with the web view.
  return fmt::format(R"js((() => {{
  "use strict";
  let nextId = 2 ** 52 + 2 ** 40;{prelude}
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {{
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.hasAttribute("href"));
    if (!link) return;
    const base = document.querySelector("base[target]");
    const target = link.target || (base ? base.target : "");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {{
      url = new URL(link.href, document.baseURI);
    }} catch {{
      return;
    }}
    if (!schemes.has(url.protocol)) return;
    event.preventDefault();
    post("plugin:opener|open_url", {{ url: url.href }});
  }});
}})();
)js",
                     fmt::arg("prelude", script_prelude));
}

std::string dialog_page_script() {
  // The browser's own alert and confirm block the page until they are answered; these return at
  // once. confirm gives false whatever button is pressed later, so the calling code takes its
  // "cancelled" branch. An undefined message becomes an empty text, while null is shown as "null".
  return fmt::format(R"js((() => {{
  "use strict";
  let nextId = 2 ** 52 + 2 ** 41;{prelude}
  window.alert = (message) => {{
    post("plugin:dialog|message", {{ message: String(message === undefined ? "" : message) }});
  }};
  window.confirm = (message) => {{
    post("plugin:dialog|confirm", {{
      message: String(message === undefined ? "" : message),
      okButtonLabel: "OK",
      cancelButtonLabel: "Cancel",
    }});
    return false;
  }};
}})();
)js",
                     fmt::arg("prelude", script_prelude));
}

// Keeps the order and any repeats. With the scheme "velmo", the arguments {"app", "--hidden",
// "velmo:open"} give {"velmo:open"}.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  // Starts at 1 because argument 0 is the program itself; an empty list gives no URLs.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto& argument = arguments[i];
    bool ours = std::any_of(schemes.begin(), schemes.end(), [&](const auto& s) { return has_scheme(argument, s); });
    // The scheme alone is not enough: the argument must also parse as an absolute URI. The scheme
    // test comes first, so GLib sees only candidates.
    if (ours && g_uri_is_valid(argument.c_str(), G_URI_FLAGS_NONE, nullptr)) urls.push_back(argument);
  }
  return urls;
}

Result<std::filesystem::path> deep_link_entry_file(const std::string& identifier) {
  auto data = TRY(xdg_folder(XdgFolder::data));
  // The file name has to stay equal to the desktop id that register_deep_links writes into
  // mimeapps.list, since the desktop finds the entry by that id.
  return data / "applications" / (identifier + ".desktop");
}

Result<std::string> deep_link_entry_text(const std::string& product_name, const std::filesystem::path& executable,
                                                const std::vector<std::string>& schemes) {
  // The desktop replaces %u with the one URL being opened, which is how a link comes to be among
  // the arguments that deep_link_urls reads.
  auto exec = TRY(platform::exec_line({executable.string()}, "%u"));
  std::string types;
  // Each item ends with a semicolon, the last one too: {"a", "b"} gives
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& scheme : schemes) types += "x-scheme-handler/" + scheme + ";";
  return platform::application_entry(product_name, exec, {"NoDisplay=true", "MimeType=" + types});
}

Status register_deep_links(const std::string& identifier, const std::string& product_name,
                           const std::filesystem::path& executable, const std::vector<std::string>& schemes) {
  // The entry is written before the list, so that mimeapps.list never names an entry that could
  // not be created: a failure here returns with the list untouched.
  auto entry = TRY(deep_link_entry_file(identifier));
  auto text = TRY(deep_link_entry_text(product_name, executable, schemes));
  TRY(platform::write_if_changed(entry, text));

  // The program becomes the default handler of its schemes in the user's mimeapps.list; other
  // lines of that file stay as they are. GLib keeps only what it could read of a file with a bad
  // line, so such a file is not written back at all.
  auto config = TRY(xdg_folder(XdgFolder::config));
  auto list = config / "mimeapps.list";
  // Freed by hand on both ways out. A TRY between this line and the last g_key_file_free would
  // leak it, so the steps that can return early stand before or after that stretch.
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  // A missing file is no failure: the key file is then empty and a new list is written from it.
  // For other errors the message is copied before the error that owns it is freed.
  if (!g_key_file_load_from_file(file, list.c_str(), flags, &error) &&
      !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    std::string reason = error->message;
    g_error_free(error);
    g_key_file_free(file);
    return fail(fmt::format("{}: {}; the file is left as it is", list.string(), reason));
  }
  // Still set when the file was missing.
  if (error) g_error_free(error);
  std::string desktop_id = identifier + ".desktop";
  for (const auto& scheme : schemes) {
    std::string type = "x-scheme-handler/" + scheme;
    // Both keys are set and not extended, so what stood there for this scheme is replaced; keys of
    // other types are not touched.
    g_key_file_set_string(file, "Default Applications", type.c_str(), desktop_id.c_str());
    g_key_file_set_string(file, "Added Associations", type.c_str(), (desktop_id + ";").c_str());
  }
  gsize size = 0;
  char* data = g_key_file_to_data(file, &size, nullptr);
  // Copies the text with its given length before GLib's buffer is freed; with no buffer the result
  // is empty.
  std::string contents(data ? data : "", size);
  g_free(data);
  g_key_file_free(file);
  TRY(platform::write_if_changed(list, contents));
  return {};
}

Status install_addons(desktop::Builder& builder, AddonSettings settings) {
  // Both lookups that can fail come before the first change to the builder, so an error leaves it
  // as it was.
  auto executable = TRY(platform::own_executable());
  auto data_home = TRY(xdg_folder(XdgFolder::data));

  auto deep_links = std::make_shared<DeepLinkAddon>(settings.identifier, settings.product_name, settings.deep_link_schemes);
  // URLs of this launch are offered through a service, while those of later launches arrive as
  // events from DeepLinkAddon::forward. Both go through deep_link_urls with the same schemes.
  builder.services().launch_urls =
      std::make_shared<desktop::FixedLaunchUrls>(deep_link_urls(settings.arguments, settings.deep_link_schemes));

  // The identifier and arguments are copied, as later lines or other add-ons use them too; the
  // handler is moved, as this is its only use.
  builder.addon(std::make_unique<SingleInstanceAddon>(settings.identifier, settings.arguments,
                                                      std::move(settings.on_second_instance), deep_links));
  builder.addon(std::make_unique<SharedAddon>(deep_links));
  // The file lies in a folder named after the identifier, so programs with different identifiers
  // keep separate window states.
  auto store = std::make_shared<WindowStateStore>(data_home / settings.identifier / ".window-state.json",
                                                  std::move(settings.window_state_excluded));
  builder.addon(std::make_unique<WindowStateAddon>(std::move(store)));
  builder.addon(std::make_unique<PageScriptAddon>("notification", notification_page_script()));
  builder.addon(std::make_unique<PageScriptAddon>("opener", opener_page_script()));
  builder.addon(std::make_unique<PageScriptAddon>("dialog", dialog_page_script()));
  builder.services().autostart = std::make_shared<platform::XdgAutostart>(platform::AutostartEntry{
      .identifier = settings.identifier,
      .name = settings.product_name,
      .executable = executable,
      .arguments = std::move(settings.autostart_arguments),
  });
  builder.addon(std::make_unique<NamedAddon>("autostart"));
  // The updater is optional; when present, its ownership passes to the builder.
  if (settings.updater) builder.addon(std::move(settings.updater));
  builder.addon(std::make_unique<ShortcutAddon>(std::move(settings.on_shortcut)));
  return {};
}

} // namespace velmo
