export function Settings({ part }) {
  return <section class="settings">{part}</section>;
}
