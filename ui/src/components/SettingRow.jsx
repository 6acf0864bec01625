// A row of a settings group: label and optional description at the left, a
// control at the right.
export function SettingRow({ label, description = null, children }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <div class="setting-label">{label}</div>
        {description != null && <div class="setting-description">{description}</div>}
      </div>
      {children}
    </div>
  );
}
