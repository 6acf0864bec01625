export function EmptyText({ children }) {
  return <p class="empty-text">{children}</p>;
}
