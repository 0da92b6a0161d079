// The chat list in its sections: pinned chats first, then by the preference `sidebarView`
// ("time", "groups" or "projects"); archived chats apart, at the end. Times are in seconds.

const day = 24 * 60 * 60;

function newestFirst(a, b) {
  return (b.updatedAt || 0) - (a.updatedAt || 0);
}

function localMidnight(nowSeconds) {
  const date = new Date(nowSeconds * 1000);
  date.setHours(0, 0, 0, 0);
  return Math.floor(date.getTime() / 1000);
}

function byTime(chats, nowSeconds) {
  const today = localMidnight(nowSeconds);
  const buckets = [
    { key: "today", title: "Сегодня", from: today },
    { key: "yesterday", title: "Вчера", from: today - day },
    { key: "week", title: "Последние 7 дней", from: today - 7 * day },
    { key: "earlier", title: "Ранее", from: -Infinity },
  ].map((bucket) => ({ ...bucket, chats: [] }));
  for (const chat of chats) buckets.find((b) => (chat.updatedAt || 0) >= b.from).chats.push(chat);
  return buckets.map(({ key, title, chats: list }) => ({ key, title, chats: list }));
}

function byGroup(chats, groups) {
  const sections = groups.map((group) => ({ key: `group:${group.id}`, title: group.name, color: group.color, chats: [] }));
  const other = { key: "group:none", title: "Без группы", chats: [] };
  for (const chat of chats) {
    const at = chat.group ? groups.findIndex((g) => g.id === chat.group) : -1;
    (at >= 0 ? sections[at] : other).chats.push(chat);
  }
  return [...sections, other];
}

export function folderName(path) {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

function byProject(chats) {
  const projects = new Map();
  const other = { key: "project:none", title: "Без проекта", chats: [] };
  for (const chat of chats) {
    const path = chat.cwd ? chat.cwd.replace(/(.)[\\/]+$/, "$1") : "";
    if (!path) {
      other.chats.push(chat);
      continue;
    }
    if (!projects.has(path)) projects.set(path, { key: `project:${path}`, title: folderName(path), path, chats: [] });
    projects.get(path).chats.push(chat);
  }
  // Chats come newest first, so projects are in the order of their latest chat.
  return [...projects.values(), other];
}

// [{key, title, chats, color?, path?}] without empty sections, then the archived chats.
export function chatSections(chats, prefs, nowSeconds) {
  const list = [...(chats || [])].sort(newestFirst);
  const live = list.filter((chat) => !chat.archived);
  const pinned = live.filter((chat) => chat.pinned);
  const rest = live.filter((chat) => !chat.pinned);
  const view = prefs && prefs.sidebarView;
  let sections;
  if (view === "time") sections = byTime(rest, nowSeconds);
  else if (view === "groups") sections = byGroup(rest, (prefs && Array.isArray(prefs.groups) && prefs.groups) || []);
  else sections = byProject(rest);
  return {
    sections: [{ key: "pinned", title: "Закреплённые", chats: pinned }, ...sections].filter((s) => s.chats.length > 0),
    archived: list.filter((chat) => chat.archived),
  };
}
