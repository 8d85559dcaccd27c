// The waterfall's speed: how many rows make one device-pixel line, offered
// as the seconds it puts on screen at the present height. The operator's
// choice is this browser's, kept across visits; until there is one, the
// default follows the height (see defaultSpeed).
import { $ } from './util.mjs';
import { server } from './server.mjs';
import { view, SPEEDS, speedsFor, defaultSpeed } from './view.mjs';
import { R, setSpeed } from './waterfall.mjs';
import { load, save, oneOf } from './store.mjs';

const KEY = 'velocita';

export const speed = {
  chosen: null,                  // the operator's choice (rows a line), null: the default
};

const rowdt = () => (server.geo ? server.geo.rowdt : 0.01);

export function initSpeed() {
  speed.chosen = load(KEY, oneOf(...SPEEDS), null);
  $('wf-speed').addEventListener('change', (e) => {
    const s = Number(e.target.value);
    if (!SPEEDS.includes(s)) return;
    speed.chosen = s;
    save(KEY, s);
    setSpeed(s);
  });
}

// After a resize or a new geometry: the choices and their seconds, and the
// speed in force. A choice the height no longer allows gives the nearest
// slower one that fits.
export function refreshSpeed() {
  const offered = speedsFor(view.hdev, R);
  const want = speed.chosen !== null ? offered.filter((s) => s <= speed.chosen).pop() : defaultSpeed(view.hdev, view.wcss, rowdt(), R);
  const sel = $('wf-speed');
  sel.textContent = '';
  for (const s of offered) {
    const o = document.createElement('option');
    o.value = String(s);
    o.textContent = `${Math.round(view.hdev * s * rowdt())} s`;
    sel.appendChild(o);
  }
  sel.value = String(want);
  setSpeed(want);
}
