import { render } from 'preact';
import { PopupPage } from './components/PopupPage.jsx';
import './styles.css';

function start() {
  render(<PopupPage />, document.getElementById('root'));
}

// The development preview has no shell around it: a stand-in answers instead.
// The production build drops this branch entirely.
if (import.meta.env.DEV && !globalThis.__quillmarrow) {
  import('./dev/standin.js').then(({ installStandIn }) => {
    installStandIn();
    start();
  });
} else {
  start();
}
