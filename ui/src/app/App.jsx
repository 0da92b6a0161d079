// The main window: the chat list on the left (with the update notice and the account at its
// foot), and the chat or the settings on the right. The settings pages are a script of their
// own, loaded when they are first opened.
import { useEffect, useState } from "preact/hooks";
import { usePrefs } from "../shared/prefs.js";
import { parseRoute, useRoute } from "../shared/router.js";
import { Sidebar } from "../sidebar/Sidebar.jsx";
import { ChatView } from "../chat/ChatView.jsx";
import { AccountButton } from "../settings/AccountButton.jsx";
import { UpdateBanner } from "../settings/UpdateBanner.jsx";
import "./app.css";

let settingsModule = null;
let settingsLoad = null;

// Loads the settings pages once; a failed load is tried again at the next opening.
function loadSettings() {
  settingsLoad ??= import("../settings/Settings.jsx").then(
    (module) => (settingsModule = module),
    (error) => {
      settingsLoad = null;
      throw error;
    },
  );
  return settingsLoad;
}

// The settings, once their script is in; until then their empty frame.
function LazySettings(props) {
  const [module, setModule] = useState(settingsModule);
  useEffect(() => {
    if (module) return undefined;
    let live = true;
    loadSettings().then(
      (loaded) => live && setModule(loaded),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [module]);
  if (!module) return <section class="settings" />;
  const { Settings } = module;
  return <Settings {...props} />;
}

export function App() {
  const route = parseRoute(useRoute());
  const prefs = usePrefs();
  const sidebarOpen = !prefs || prefs.sidebar !== false;
  return (
    <div class={`app ${sidebarOpen ? "" : "sidebar-hidden"}`}>
      <div class="titlebar" data-velmo-drag-region="" />
      {sidebarOpen && (
        <Sidebar
          footer={
            <>
              <UpdateBanner />
              <AccountButton />
            </>
          }
        />
      )}
      <main class="content">
        {route.name === "settings" ? (
          <LazySettings part={route.part} item={route.item} />
        ) : (
          <ChatView key={route.name === "chat" ? route.id : "new"} chatId={route.name === "chat" ? route.id : null} />
        )}
      </main>
    </div>
  );
}
