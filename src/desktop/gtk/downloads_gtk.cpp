// Downloads that pages start: the window's download handler decides (and may move the file)
// before the transfer begins, and hears how it ended.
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

std::filesystem::path download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder && *folder) return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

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

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  std::string name = suggested && *suggested ? std::filesystem::path(suggested).filename().string() : "download";
  DownloadEvent event{.kind = DownloadEvent::Kind::requested, .url = state->url,
                      .destination = download_folder() / name};
  if (!state->handler(event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  state->destination = event.destination;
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
