// Downloads that pages start: the window's download handler decides where the file goes before
// the transfer begins, and hears how it ended.
#include "desktop/gtk/gtk_internal.hpp"

#include <memory>

namespace desktop::gtk {

namespace {

struct DownloadState {
  std::function<bool(DownloadEvent&)> handler;
  std::string url;
  std::filesystem::path destination;
  bool reported = false;
};

// The destination WebKit reports: a path, or a file URI in older versions of the interface.
std::filesystem::path destination_path(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (!destination) return {};
  if (std::string_view(destination).starts_with("file:")) {
    char* path = g_filename_from_uri(destination, nullptr, nullptr);
    std::filesystem::path out = path ? path : "";
    g_free(path);
    return out;
  }
  return destination;
}

// WebKit proposes a file name only (from the response or the link); the handler picks the
// folder and the name.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  std::filesystem::path name = suggested && *suggested ? std::filesystem::path(suggested).filename() : "";
  DownloadEvent event{.kind = DownloadEvent::Kind::requested, .url = state->url, .destination = name};
  if (!state->handler(event) || !event.destination.is_absolute()) {
    state->reported = true;  // a refused download has no end to report
    webkit_download_cancel(download);
    return TRUE;
  }
  state->destination = event.destination;
  webkit_download_set_allow_overwrite(download, event.may_replace);
  webkit_download_set_destination(download, event.destination.c_str());
  return TRUE;
}

void report_end(WebKitDownload* download, DownloadState* state, bool success) {
  if (state->reported) return;
  state->reported = true;
  auto path = destination_path(download);
  DownloadEvent event{.kind = DownloadEvent::Kind::finished, .url = state->url, .destination = state->destination,
                      .path = path.empty() ? std::nullopt : std::optional(path), .success = success};
  state->handler(event);
}

} // namespace

void watch_download(WebKitDownload* download, const std::function<bool(DownloadEvent&)>& handler) {
  auto* state = new DownloadState{.handler = handler, .url = {}, .destination = {}};
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  state->url = uri ? uri : "";
  g_object_set_data_full(G_OBJECT(download), "velmo-download", state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer data) {
                     report_end(d, static_cast<DownloadState*>(data), false);
                   }),
                   state);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     // "failed" comes before "finished" for a failed or cancelled download.
                     report_end(d, static_cast<DownloadState*>(data), true);
                   }),
                   state);
}

} // namespace desktop::gtk
