// A small rounded label; with onClick it is a button.
export function Chip({ icon = null, onClick, children }) {
  if (onClick) {
    return (
      <button type="button" class="chip chip-button" onClick={onClick}>
        {icon}
        {children}
      </button>
    );
  }
  return (
    <span class="chip">
      {icon}
      {children}
    </span>
  );
}
