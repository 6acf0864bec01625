import { ChevronLeft } from 'lucide-preact';
import { IconButton } from './IconButton.jsx';
import { MinimizeButton } from './MinimizeButton.jsx';

// Header of the views below the main one: back, title, an optional extra
// element, and minimize at the far end.
export function SubHeader({ title, extra = null, onBack }) {
  return (
    <header class="sub-header">
      <IconButton label="Back" strong onClick={onBack}>
        <ChevronLeft size={18} />
      </IconButton>
      <h1 class="sub-header-title">{title}</h1>
      {extra}
      <span class="spacer" />
      <MinimizeButton />
    </header>
  );
}
