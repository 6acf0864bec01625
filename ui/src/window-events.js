// The browser-window events the page reacts to, kept out of the components.

// handler runs every time the popup window gains the focus.
export function onWindowFocus(handler) {
  window.addEventListener('focus', handler);
  return () => window.removeEventListener('focus', handler);
}

// handler runs for every key pressed anywhere in the page, unless an element
// on the way stopped the event.
export function onKeyDown(handler) {
  document.addEventListener('keydown', handler);
  return () => document.removeEventListener('keydown', handler);
}

// Whether the popup is on screen. The web view reports its page hidden while
// the popup window is hidden (unmapped).
export function pageVisible() {
  return document.visibilityState !== 'hidden';
}

// handler runs every time the popup is hidden or shown again.
export function onVisibilityChange(handler) {
  document.addEventListener('visibilitychange', handler);
  return () => document.removeEventListener('visibilitychange', handler);
}
