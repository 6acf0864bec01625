import { Minus } from 'lucide-preact';
import { invoke } from '../bridge.js';
import { IconButton } from './IconButton.jsx';

// Hides the popup; the page and its state stay as they are.
export function MinimizeButton() {
  return (
    <IconButton label="Minimize" onClick={() => invoke('hide_popup').catch(() => {})}>
      <Minus size={16} />
    </IconButton>
  );
}
