import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge.js';
import { onKeyDown, onWindowFocus } from '../window-events.js';
import { ConnectionsView } from './ConnectionsView.jsx';
import { EmptyText } from './EmptyText.jsx';
import { MainView } from './MainView.jsx';
import { SettingsView } from './SettingsView.jsx';

const ignore = () => {};

// The root's height with every list marked data-fit-content at its full
// height (up to its own max-height), whatever the window leaves it.
function contentHeight(root) {
  let height = root.getBoundingClientRect().height;
  for (const list of root.querySelectorAll('[data-fit-content]')) {
    const limit = parseFloat(getComputedStyle(list).maxHeight);
    const full = Number.isNaN(limit) ? list.scrollHeight : Math.min(list.scrollHeight, limit);
    height += Math.max(0, full - list.clientHeight);
  }
  return height;
}

// The root: keeps the latest status from every source (whichever arrives last
// wins), switches between the three views, keeps the window as tall as the
// content and handles Escape.
export function PopupPage() {
  const [status, setStatus] = useState(null);
  const [view, setView] = useState('main');
  const [settingsHeight, setSettingsHeight] = useState(null);
  const root = useRef(null);
  const lastSentHeight = useRef(0);

  useEffect(() => {
    const refresh = () => invoke('get_status').then(setStatus, ignore);
    refresh();
    const stopListening = listen('status', setStatus);
    // The popup is focused every time it is shown, so this brings a popup
    // that was hidden for a while up to date at once.
    const stopFocus = onWindowFocus(refresh);
    return () => {
      stopListening();
      stopFocus();
    };
  }, []);

  // The height asked of the window is the content's own, not what the
  // window holds now: the root stops at the window's height and a list
  // scrolls inside, so the part a list hides is added back. Asking for the
  // squeezed height instead would keep a short window short for good.
  const observer = useRef(null);
  const watched = useRef(new Set());
  useLayoutEffect(() => {
    const element = root.current;
    observer.current = new ResizeObserver(() => {
      const height = Math.ceil(contentHeight(element));
      if (height === lastSentHeight.current) return;
      lastSentHeight.current = height;
      invoke('fit_popup', { height }).catch(ignore);
    });
    observer.current.observe(element);
    return () => observer.current.disconnect();
  }, []);
  // A list's content can grow while the list itself cannot: watch it too.
  useLayoutEffect(() => {
    const now = new Set(root.current.querySelectorAll('[data-fit-content] > *'));
    for (const element of watched.current) {
      if (!now.has(element)) observer.current.unobserve(element);
    }
    for (const element of now) {
      if (!watched.current.has(element)) observer.current.observe(element);
    }
    watched.current = now;
  });

  // Read through a ref: effects run a frame after rendering, and a key
  // pressed right after a view change must already see the new view.
  const currentView = useRef(view);
  currentView.current = view;
  useEffect(
    () =>
      onKeyDown((event) => {
        if (event.key !== 'Escape') return;
        if (currentView.current === 'main') invoke('hide_popup').catch(ignore);
        else setView('main');
      }),
    [],
  );

  // The Settings view keeps the main view's height; its body scrolls inside.
  const openSettings = () => {
    setSettingsHeight(Math.ceil(root.current.getBoundingClientRect().height));
    setView('settings');
  };
  const openConnections = () => setView('connections');
  const back = () => setView('main');

  let content;
  if (status === null) content = <EmptyText>Loading…</EmptyText>;
  else if (view === 'settings') content = <SettingsView status={status} setStatus={setStatus} onBack={back} />;
  else if (view === 'connections') content = <ConnectionsView status={status} onBack={back} />;
  else {
    content = (
      <MainView status={status} setStatus={setStatus} openSettings={openSettings} openConnections={openConnections} />
    );
  }

  const fixed = status !== null && view === 'settings' && settingsHeight !== null;
  return (
    <div ref={root} class="popup" style={fixed ? { height: `${settingsHeight}px` } : undefined}>
      {content}
    </div>
  );
}
