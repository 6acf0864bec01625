export function PrimaryButton({ icon = null, disabled = false, onClick, children }) {
  return (
    <button type="button" class="primary-button" disabled={disabled} onClick={onClick}>
      {icon}
      {children}
    </button>
  );
}
