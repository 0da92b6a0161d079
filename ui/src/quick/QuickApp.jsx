export function QuickApp() {
  return <div class="quick-panel" />;
}
