export function ChatView({ chatId }) {
  return <section class="chat">{chatId || ""}</section>;
}
