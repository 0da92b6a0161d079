// The main window: the chat list on the left (with the update notice and the account at its
// foot), and the chat or the settings on the right.
import { usePrefs } from "../shared/prefs.js";
import { parseRoute, useRoute } from "../shared/router.js";
import { Sidebar } from "../sidebar/Sidebar.jsx";
import { ChatView } from "../chat/ChatView.jsx";
import { Settings } from "../settings/Settings.jsx";
import { AccountButton } from "../settings/AccountButton.jsx";
import { UpdateBanner } from "../settings/UpdateBanner.jsx";
import "./app.css";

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
          <Settings part={route.part} item={route.item} />
        ) : (
          <ChatView key={route.name === "chat" ? route.id : "new"} chatId={route.name === "chat" ? route.id : null} />
        )}
      </main>
    </div>
  );
}
