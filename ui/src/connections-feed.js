// The connections list, asked for again a period after each answer. A listing
// is a scan of every process's sockets on the native side and can
// take longer than the period with many flows: asking on a fixed beat would
// stack requests faster than they are answered and leave the popup unable to
// answer anything else. So at most one listing is ever asked for at a time,
// also across a stop and a restart (hiding and showing the popup, leaving and
// re-entering the view).
import { invoke } from './bridge.js';

// Settles (never rejects) with the request still under way, or null.
let inFlight = null;

function request() {
  const call = invoke('list_connections');
  const settled = call.then(
    () => {},
    () => {},
  );
  inFlight = settled;
  settled.then(() => {
    if (inFlight === settled) inFlight = null;
  });
  return call;
}

// Asks at once (or as soon as an earlier request has settled), hands every
// list to onList, and asks again `period` ms after each answer, failed or not.
// The returned function stops it; an answer that comes back after that is
// dropped.
export function pollConnections(onList, period) {
  let running = true;
  let timer = null;
  const ask = () => {
    timer = null;
    request()
      .then(
        (reply) => {
          // A reply that is not a list is taken as a failure.
          if (running && Array.isArray(reply)) onList(reply);
        },
        () => {},
      )
      .then(() => {
        if (running) timer = setTimeout(ask, period);
      });
  };
  if (inFlight) {
    inFlight.then(() => {
      if (running) ask();
    });
  } else {
    ask();
  }
  return () => {
    running = false;
    if (timer !== null) clearTimeout(timer);
  };
}
