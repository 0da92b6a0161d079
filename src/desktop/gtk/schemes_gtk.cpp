// The two URI schemes of the web views: the embedded interface, sent with its content policy,
// and the asset scheme, which serves files of the admitted folders under a restrictive policy
// of its own. Neither scheme counts as local to WebKit (no access to file: addresses).
#include "desktop/gtk/gtk_internal.hpp"

#include "desktop/schemes.hpp"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <array>

#include <sys/stat.h>

namespace desktop::gtk {

namespace {

// Takes the text after the last dot, provided that dot is in the last path segment:
// "/a/app.min.js" gives "js", while "/v1.2/readme" gives nothing, because its dot comes before the
// last slash. The result is a view into the argument, so it must not outlive that text.
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// Types of the files an interface build holds; anything else is sent as bytes.
std::string_view interface_mime_type(std::string_view path) {
  // The comparison is exact and case-sensitive, so keys must be lower case and without the dot;
  // "logo.PNG" falls through to the byte type. The array size is spelled out and has to grow with
  // the list.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {"html", "text/html"},     {"js", "text/javascript"},  {"mjs", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},    {"gif", "image/gif"},       {"webp", "image/webp"},     {"ico", "image/x-icon"},
      {"woff", "font/woff"},     {"woff2", "font/woff2"},    {"ttf", "font/ttf"},        {"wasm", "application/wasm"},
  }};
  auto extension = extension_of(path);
  for (const auto& [known, type] : types) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

bool is_page(std::string_view path) { return extension_of(path) == "html"; }

// Common end of every reply. It consumes the caller's reference to body, so a caller must not use
// or release the stream afterwards. A size of -1 tells WebKit that the length is unknown.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 size, std::string_view mime, int status,
            std::initializer_list<std::pair<const char*, std::string>> headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, size);
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  // The view need not end in a null byte, so a temporary string supplies one for the C call.
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // WebKit takes the type from these headers once they are set.
  soup_message_headers_set_content_type(fields, std::string(mime).c_str(), nullptr);
  for (const auto& [name, value] : headers) soup_message_headers_append(fields, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, fields);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream and the request holds the response, so both
  // local references can be dropped even though the body may be read later.
  g_object_unref(response);
  g_object_unref(body);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text, const char* policy) {
  // g_bytes_new copies the text, and the stream keeps its own reference to the bytes. The reply
  // therefore stays readable after this function's string is gone.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, body, gint64(text.size()), "text/plain; charset=utf-8", status,
         {{"Content-Security-Policy", policy}, {"X-Content-Type-Options", "nosniff"}});
}

// Only the host "localhost" serves anything.
bool has_local_host(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* host = g_uri_get_host(uri);
  // A port of -1 means that the address names none. "localhost" passes, whereas "localhost:80" and
  // "user@localhost" are refused. The host pointer belongs to uri, so the comparison has to come
  // before the unref.
  bool local = host && std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1 && !g_uri_get_userinfo(uri);
  g_uri_unref(uri);
  return local;
}

// Handed to the scheme callbacks as user data. The weak pointer keeps a registered scheme from
// extending the backend's life; once the backend is gone, lock() gives null and the callbacks
// answer 404.
struct SchemeData {
  std::weak_ptr<GtkBackend::Shared> shared;
};

void serve_interface(WebKitURISchemeRequest* request, gpointer data) {
  auto shared = static_cast<SchemeData*>(data)->shared.lock();
  auto host = shared ? shared->shell() : nullptr;
  const ShellConfig* context = host ? &host->config() : nullptr;
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  // The context test has to come first, since it covers both an expired backend and an absent
  // shell before interface_file is looked at.
  if (!context || !context->interface_file || !has_local_host(request)) {
    finish_text(request, 404, "not found", "default-src 'none'");
    return;
  }
  auto content = context->interface_file(path);
  if (!content) {
    finish_text(request, 404, fmt::format("{} not found", path), "default-src 'none'");
    return;
  }
  // The policy is asked for per page and only for "html" paths; scripts, styles and images get an
  // empty string here.
  std::string policy = is_page(path) && context->page_policy ? context->page_policy(path) : "";
  auto size = gint64(content->size());
  GBytes* bytes = g_bytes_new(content->data(), content->size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // An empty policy leaves the header out altogether instead of sending it without a value.
  if (policy.empty()) {
    finish(request, body, size, interface_mime_type(path), 200, {{"X-Content-Type-Options", "nosniff"}});
  } else {
    finish(request, body, size, interface_mime_type(path), 200,
           {{"Content-Security-Policy", policy}, {"X-Content-Type-Options", "nosniff"}});
  }
}

// Guesses from the name alone, since no file content is passed in. Both C strings are owned here,
// and g_free accepts null, so the fallback path needs no separate cleanup.
std::string file_mime_type(const std::filesystem::path& file) {
  gboolean uncertain = FALSE;
  char* type = g_content_type_guess(file.c_str(), nullptr, 0, &uncertain);
  char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

// Attachments are for the program's own pages: a page of another site shown in a window gets
// none of them.
bool asked_by_own_page(GtkBackend::Shared& shared, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The request is matched to a window by its view pointer. A view that belongs to no listed
  // window is refused, just like a window showing a foreign page.
  for (const auto& [label, window] : shared.windows) {
    if (window->web_view() == view) return window->shows_own_page();
  }
  return false;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto shared = static_cast<SchemeData*>(data)->shared.lock();
  if (!shared || !has_local_host(request)) {
    finish_text(request, 404, "not found", asset_policy);
    return;
  }
  // Checked before the file is opened, so a foreign page gets the same 403 whether or not the file
  // exists.
  if (!asked_by_own_page(*shared, request)) {
    finish_text(request, 403, "attachments are for the program's own pages", asset_policy);
    return;
  }
  auto file = shared->assets->open(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    finish_text(request, 403, file.error(), asset_policy);
    return;
  }
  struct stat info {};
  // The size is read from the open descriptor, so it describes the very file being sent even if
  // the path is replaced meanwhile. It must be read before release() below gives the descriptor
  // away.
  gint64 size = ::fstat(file->get(), &info) == 0 ? gint64(info.st_size) : -1;
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string mime = file_mime_type(path ? path : "");
  // TRUE makes the stream close the descriptor, which is why ownership is released to it; keeping
  // it in file as well would close it twice.
  GInputStream* stream = g_unix_input_stream_new(file->release(), TRUE);
  finish(request, stream, size, mime, 200,
         {{"Content-Security-Policy", asset_policy}, {"X-Content-Type-Options", "nosniff"}});
}

} // namespace

void register_schemes(const std::shared_ptr<GtkBackend::Shared>& shared, WebKitWebContext* context) {
  std::string interface(interface_scheme), asset(asset_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that the pages are a secure context and may load attachments without mixed
  // content; the interface also allows its own module scripts (fetched in CORS mode).
  webkit_security_manager_register_uri_scheme_as_secure(security, interface.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, interface.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, asset.c_str());
  // Each registration gets its own SchemeData, deleted by its own destroy callback. One object
  // shared by both schemes would be deleted twice.
  webkit_web_context_register_uri_scheme(context, interface.c_str(), serve_interface, new SchemeData{shared},
                                         [](gpointer data) { delete static_cast<SchemeData*>(data); });
  webkit_web_context_register_uri_scheme(context, asset.c_str(), serve_asset, new SchemeData{shared},
                                         [](gpointer data) { delete static_cast<SchemeData*>(data); });
}

} // namespace desktop::gtk
