// Whether the picture is live. A program that has stopped, or a link that
// has dropped, must not look like a quiet band: when the connection is lost
// or no rows have come for STALL_S while they should, the waterfall is
// dimmed and hatched, a banner says since when nothing has come, and the
// audio button stops saying it plays. Ages ("12 s fa") count stream time,
// which stands still with the stream; while it stands they go on with the
// wall clock.
import { $, ago, nowS } from './util.mjs';
import { wf } from './waterfall.mjs';

export const STALL_S = 2;

export const live = {
  state: 'live',                 // 'live' | 'stalled' | 'lost'
  since: null,                   // wall seconds since the newest row arrived (null: none yet)
  onChange: null,                // called with the state when it changes
};

// The state from what the page knows: whether the socket is open, whether
// rows should be coming (a ready picture with rows), and the wall seconds
// since the newest row arrived.
export function liveState({ connected, flowing, sinceRows }) {
  if (!connected) return 'lost';
  if (flowing && sinceRows !== null && sinceRows >= STALL_S) return 'stalled';
  return 'live';
}

// The stream time that ages are counted from: the newest row's while the
// stream advances, moved on by the wall clock while it stands.
export function ageBase(tMax, state, sinceRows) {
  return state === 'live' || sinceRows === null ? tMax : tMax + sinceRows;
}

// The banner's text, or '' when live.
export function bannerText(state, sinceRows) {
  const last = sinceRows === null ? '' : ` · ultimi dati ${ago(sinceRows)}`;
  if (state === 'lost') return `Connessione persa${last}`;
  if (state === 'stalled') return `Nessun dato dal programma${last}`;
  return '';
}

// The stream time now, for ages.
export const streamNow = () => ageBase(wf.tMax, live.state, live.since);

// Looks again (twice a second, and at once when the socket closes).
export function checkLive(connected, flowing) {
  const since = wf.kMax >= 0 ? Math.max(0, nowS() - wf.clock.arrival) : null;
  const state = liveState({ connected, flowing, sinceRows: since });
  live.since = since;
  const changed = state !== live.state;
  live.state = state;
  const box = $('wfbox');
  box.classList.toggle('stale', state !== 'live');
  const banner = $('lost');
  const text = bannerText(state, since);
  if (banner.hidden !== (state === 'live')) banner.hidden = state === 'live';
  if (banner.textContent !== text) banner.textContent = text;
  if (changed && live.onChange) live.onChange(state);
}
