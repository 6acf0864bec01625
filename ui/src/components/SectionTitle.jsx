export function SectionTitle({ children }) {
  return <h2 class="section-title">{children}</h2>;
}
