import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge.js';
import { onKeyDown, onWindowFocus } from '../window-events.js';
import { ConnectionsView } from './ConnectionsView.jsx';
import { EmptyText } from './EmptyText.jsx';
import { MainView } from './MainView.jsx';
import { SettingsView } from './SettingsView.jsx';

const ignore = () => {};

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

  useEffect(() => {
    const element = root.current;
    const observer = new ResizeObserver(() => {
      const height = Math.ceil(element.getBoundingClientRect().height);
      if (height === lastSentHeight.current) return;
      lastSentHeight.current = height;
      invoke('fit_popup', { height }).catch(ignore);
    });
    observer.observe(element);
    return () => observer.disconnect();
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
