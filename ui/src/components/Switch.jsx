// An on/off switch. It shows the state it is given and reports the opposite
// when clicked; the caller decides what to send.
export function Switch({ checked, label, disabled = false, onToggle }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={checked ? 'true' : 'false'}
      aria-label={label}
      disabled={disabled}
      onClick={() => onToggle(!checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}
