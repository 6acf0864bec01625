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
  // Number of the latest save sent, and whether its reply is still to come.
  // The field can lose the focus (and close) before the reply: a refusal that
  // lands then is shown on the closed row, or it would never be seen.
  const lastSave = useRef(0);
  const awaiting = useRef(false);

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
    const number = ++lastSave.current;
    awaiting.current = true;
    setMessage(null);
    const settled = () => {
      if (number !== lastSave.current) return false;
      awaiting.current = false;
      return true;
    };
    invoke('set_option', { change: { dns: entries } }).then(
      (status) => {
        setStatus(status);
        if (!settled()) return;
        setMessage(null);
        setOpen(false);
      },
      (error) => {
        if (settled()) setMessage(errorText(error));
      },
    );
  };

  // Closing drops what the message said about the text being edited, but not
  // the answer to a save still under way.
  const close = () => {
    if (!awaiting.current) setMessage(null);
    setOpen(false);
  };

  const key = (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      save();
    } else if (event.key === 'Escape') {
      // Escape belongs to the editor here; the page must not leave the view.
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  };

  if (!open) {
    return (
      <button type="button" class="setting-row setting-button" onClick={start}>
        <div class="setting-text">
          <div class="setting-label">DNS servers</div>
          <div class="setting-description">{dns.join(', ')}</div>
          {message && <div class="dns-message">{message}</div>}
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
          onBlur={close}
        />
        {message ? <div class="dns-message">{message}</div> : <div class="setting-description">{HELP}</div>}
      </div>
    </div>
  );
}
