import { ShieldCheck } from 'lucide-preact';
import { PrimaryButton } from './PrimaryButton.jsx';

const HINT_APPIMAGE = 'The AppImage needs to run with sudo. Install the .deb to turn on without it.';
const HINT_PASSWORD = 'Linux will ask for your password once, to give QuillMarrow network access.';

// What the main view shows while the system is off.
export function OffCard({ status, busy, onTurnOn }) {
  return (
    <section class="off-section" aria-label="Add your networks together">
      <div class="off-card">
        <div class="off-title">Add your networks together</div>
        <p class="off-text">
          Each new connection goes out on whichever network has the most room. Apps that open many connections, like
          browsers, Steam and torrents, get the combined speed.
        </p>
        <PrimaryButton icon={<ShieldCheck size={14} />} disabled={busy} onClick={onTurnOn}>
          Turn on
        </PrimaryButton>
        {!status.elevated && <p class="muted off-hint">{status.canElevate ? HINT_PASSWORD : HINT_APPIMAGE}</p>}
      </div>
    </section>
  );
}
