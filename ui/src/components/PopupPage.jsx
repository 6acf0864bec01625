import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge.js';
import { onKeyDown, onWindowFocus } from '../window-events.js';
import { ConnectionsView } from './ConnectionsView.jsx';
import { EmptyText } from './EmptyText.jsx';
import { MainView } from './MainView.jsx';
import { SettingsView } from './SettingsView.jsx';

const ignore = () => {};

// The root's height with every list marked data-fit-content at its full
// height (up to its own max-height), whatever the window leaves it. What
// stays fixed can overflow a very short root too: its scroll height counts.
function contentHeight(root) {
  let height = Math.max(root.getBoundingClientRect().height, root.scrollHeight);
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
  useLayoutEffect(() => {
    const element = root.current;
    const report = () => {
      const height = Math.ceil(contentHeight(element));
      if (height === lastSentHeight.current) return;
      lastSentHeight.current = height;
      invoke('fit_popup', { height }).catch(ignore);
    };
    const observer = new ResizeObserver(report);
    observer.observe(element);
    // A list's content can grow while the list itself cannot, and a view can
    // replace another, while the window holds the root at the same height:
    // so the content of every such list is watched too, as views come and go
    // and lists appear inside them, and every change of the page's elements
    // is measured again.
    let watched = new Set();
    const watchLists = () => {
      const now = new Set(element.querySelectorAll('[data-fit-content] > *'));
      for (const content of watched) if (!now.has(content)) observer.unobserve(content);
      for (const content of now) if (!watched.has(content)) observer.observe(content);
      watched = now;
    };
    watchLists();
    const mutations = new MutationObserver(() => {
      watchLists();
      report();
    });
    mutations.observe(element, { childList: true, subtree: true });
    return () => {
      mutations.disconnect();
      observer.disconnect();
    };
  }, []);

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
