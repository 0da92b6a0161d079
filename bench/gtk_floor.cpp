// The floor of the start-up benchmark: the least a GTK program with a WebKit page can do before
// its page speaks. One window with one web view in a web context of its own, web processes in
// bubblewrap's sandbox (as the program runs them), a page served from a custom scheme, and a
// script-message handler with reply. The page's inline script posts one message; on its arrival
// the program writes {"answered_ns": <CLOCK_REALTIME in ns>} on standard output and answers it.
// Nothing else: no configuration, no data folder, no menus.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="ru"><head><meta charset="UTF-8"><title>floor</title></head>
<body><p>floor</p>
<script>window.webkit.messageHandlers.floor.postMessage("ready").then(() => {});</script>
</body></html>)html";

long long realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage.data(), gssize(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, body, gint64(kPage.size()), "text/html");
  g_object_unref(body);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  std::printf("{\"answered_ns\":%lld}\n", realtime_ns());
  std::fflush(stdout);
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "floor", serve_page, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");

  gtk_main();
  return 0;
}
