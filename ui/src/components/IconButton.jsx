// A square button showing one icon; its label is both the accessible name and
// the tooltip.
export function IconButton({ label, strong = false, onClick, children }) {
  return (
    <button
      type="button"
      class={strong ? 'icon-button strong' : 'icon-button'}
      aria-label={label}
      title={label}
      onClick={onClick}
    >
      {children}
    </button>
  );
}
