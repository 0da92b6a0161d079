// The Extensions settings: above the tabs the project folder they look at ("Без проекта", the
// folders of the chats, or one picked in the folder dialog), then one tab at a time
// ("/settings/extensions/<tab>"). Only the MCP and hooks tabs look at a project: the tabs of
// skills, subagents and commands show no project's definitions, and plugins and the import are
// the user's, so the chooser is not shown there.
import { useEffect, useState } from "preact/hooks";
import { callReply, errorText, invoke } from "../shared/api.js";
import { navigate, settingsRoute } from "../shared/router.js";
import { Select } from "./controls.jsx";
import { currentTab, definitionTabs, extensionTabs, extensionsProject, projectFolders, showsProject } from "./extensions.js";
import { DefinitionsTab } from "./DefinitionsTab.jsx";
import { HooksTab } from "./HooksTab.jsx";
import { ImportTab } from "./ImportTab.jsx";
import { McpTab } from "./McpTab.jsx";
import { PluginsTab } from "./PluginsTab.jsx";
import "./extensions.css";

const tabViews = { mcp: McpTab, hooks: HooksTab, plugins: PluginsTab, import: ImportTab };

function ProjectChooser({ project }) {
  const [chats, setChats] = useState([]);
  const [error, setError] = useState("");
  useEffect(() => {
    invoke("local_chats_list").then(
      (list) => setChats(Array.isArray(list) ? list : []),
      () => {},
    );
  }, []);
  const pick = async () => {
    setError("");
    try {
      const folder = await callReply("pick_folder");
      if (typeof folder === "string" && folder) extensionsProject.set(folder);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const options = [
    { value: "", label: "Без проекта" },
    ...projectFolders(chats, project).map((folder) => ({ value: folder, label: folder })),
  ];
  return (
    <div class="ext-project">
      <span class="ext-project-label">Проект</span>
      <Select test="ext-project" label="Проект" value={project ?? ""} options={options} onChange={(value) => extensionsProject.set(value || null)} />
      <button type="button" class="button" data-test="ext-project-pick" onClick={pick}>
        Выбрать папку…
      </button>
      {error && <span class="error-text">{error}</span>}
    </div>
  );
}

export function ExtensionsPart({ item = null }) {
  const project = extensionsProject.use();
  const current = currentTab(item);
  const Tab = tabViews[current.tab];
  const definitions = current.tab in definitionTabs;
  const withProject = showsProject(current.tab);
  return (
    <div class="extensions">
      {withProject && <ProjectChooser project={project} />}
      <div class="ext-tabs" role="tablist">
        {extensionTabs.map((entry) => (
          <button
            key={entry.tab}
            type="button"
            role="tab"
            class={entry === current ? "active" : ""}
            aria-selected={entry === current}
            data-test="ext-tab"
            data-tab={entry.tab}
            onClick={() => navigate(settingsRoute("extensions", entry.tab), { replace: true })}
          >
            {entry.label}
          </button>
        ))}
      </div>
      {definitions && <DefinitionsTab key={current.tab} tab={current.tab} />}
      {!definitions && withProject && <Tab key={`${current.tab}:${project ?? ""}`} project={project} />}
      {!definitions && !withProject && <Tab key={current.tab} />}
    </div>
  );
}
