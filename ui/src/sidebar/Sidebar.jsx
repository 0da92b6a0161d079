export function Sidebar({ footer }) {
  return <aside class="sidebar">{footer}</aside>;
}
