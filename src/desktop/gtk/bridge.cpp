// The raw page channel that the shell puts into every page. A page posts JSON texts through the
// script-message handler; the handler's reply carries the answer to that call, and everything
// else (events, channel messages) is pushed by calling window.__velmoIpcPush with the message as
// an argument, never as generated script text. Each message carries the web view's token, which
// only the top frame's copy of this script knows: frames of other origins cannot read it, so
// they cannot speak for the page.
#include "desktop/gtk/gtk_internal.hpp"

#include <fmt/format.h>

namespace desktop::gtk {

std::string bridge_script(const std::string& token) {
  // The token is hex digits made by the back end, so it can stand in the text as it is.
  return fmt::format(R"js((() => {{
  "use strict";
  if (window.__velmoIpc) return;
  const handler = window.webkit.messageHandlers.{handler};
  // Taken now, before anything of the page runs, so that nothing can stand in for it later.
  const send = handler.postMessage.bind(handler);
  const token = "{token}";
  let receiver = null;
  const waiting = [];
  const deliver = (text) => {{
    if (!receiver) {{
      waiting.push(text);
      return;
    }}
    try {{
      receiver(text);
    }} catch (error) {{
      console.error(error);
    }}
  }};
  const post = (text) => {{
    send([token, String(text)]).then(
      (answer) => {{
        if (typeof answer === "string") deliver(answer);
      }},
      () => {{}});
  }};
  const listen = (next) => {{
    receiver = typeof next === "function" ? next : null;
    while (receiver && waiting.length > 0) deliver(waiting.shift());
  }};
  Object.defineProperty(window, "__velmoIpc", {{ value: Object.freeze({{ post, listen }}) }});
  Object.defineProperty(window, "__velmoIpcPush", {{ value: deliver }});
}})();
)js",
                     fmt::arg("handler", bridge_handler), fmt::arg("token", token));
}

} // namespace desktop::gtk
