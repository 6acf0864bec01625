import { ChevronRight } from 'lucide-preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { splitDnsList } from '../dns.js';
import { errorText } from '../format.js';

const HELP = 'Separate with commas. Press Enter to save.';

// The DNS servers: a row that opens into a text field. Enter saves, Escape or
// leaving the field closes it without saving.
export function DnsEditor({ dns, setStatus }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [message, setMessage] = useState(null);
  const input = useRef(null);

  // Focus in the same task as the render, so the first key typed lands in it.
  useLayoutEffect(() => {
    if (open) input.current?.focus();
  }, [open]);

  const start = () => {
    setText(dns.join(', '));
    setMessage(null);
    setOpen(true);
  };

  const save = () => {
    const entries = splitDnsList(text);
    if (entries.length === 0) {
      setMessage('Add at least one DNS server.');
      return;
    }
    invoke('set_option', { change: { dns: entries } }).then(
      (status) => {
        setStatus(status);
        setOpen(false);
      },
      (error) => setMessage(errorText(error)),
    );
  };

  const key = (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      save();
    } else if (event.key === 'Escape') {
      // Escape belongs to the editor here; the page must not leave the view.
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
    }
  };

  if (!open) {
    return (
      <button type="button" class="setting-row setting-button" onClick={start}>
        <div class="setting-text">
          <div class="setting-label">DNS servers</div>
          <div class="setting-description">{dns.join(', ')}</div>
        </div>
        <ChevronRight size={16} class="chevron" />
      </button>
    );
  }
  return (
    <div class="setting-row dns-editor">
      <div class="setting-text">
        <div class="setting-label">DNS servers</div>
        <input
          ref={input}
          class="dns-input"
          type="text"
          spellcheck={false}
          aria-label="DNS servers"
          value={text}
          onInput={(event) => setText(event.currentTarget.value)}
          onKeyDown={key}
          onBlur={() => setOpen(false)}
        />
        {message ? <div class="dns-message">{message}</div> : <div class="setting-description">{HELP}</div>}
      </div>
    </div>
  );
}
