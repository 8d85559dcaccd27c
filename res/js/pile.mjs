// The reading of the pile-up from the server's pile messages: the callers
// list ("Chiamanti"), the checked listen marks, each with the call the DX
// worked and where the mark came from, and where to call next. The record logic is plain functions
// over plain data so node can test it; render* touch the document.
import { $, ago, finite, khz, upText } from './util.mjs';

const MAX_MARKS = 200;
const MAX_CALLERS = 500;
const FROM = new Set(['confirmed', 'call', 'rise']);
// A callsign as the server sends it: letters, digits and "/", nothing a
// page could mistake for markup, at most a generous length.
const CALL_TEXT = /^[A-Z0-9/]{1,16}$/;

export const pile = {
  callers: [],   // {call, fa, wpm, snr, n, t, win, worked}, as the server ordered them
  marks: [],     // {t, f, fa, call, from, rise}, oldest first, one per t
  next: null,    // {t, fa, lo, hi, habit, step}: where the DX should listen next, or null
};

const HABITS = new Set(['stays', 'up', 'down']);

// The prediction of a pile message, or null when there is none or it is
// malformed (a frequency outside its own interval, an interval wider than a
// prediction ever is).
export function nextRecord(n) {
  if (!n || typeof n !== 'object' || !finite(n.fa) || !finite(n.lo) || !finite(n.hi)) return null;
  if (!(n.lo <= n.fa && n.fa <= n.hi && n.hi - n.lo <= 2000) || !HABITS.has(n.habit)) return null;
  return { t: finite(n.t) ? n.t : null, fa: n.fa, lo: n.lo, hi: n.hi, habit: n.habit, step: finite(n.step) ? n.step : 0 };
}

// "chiama su 14027.45 ± 0.15 · sale di ~0.2 kHz a QSO"
export function nextText(n) {
  const half = (n.hi - n.lo) / 2;
  const step = (Math.abs(n.step) / 1000).toFixed(2).replace(/0$/, '');
  const how = n.habit === 'up' ? `sale di ~${step} kHz a QSO`
    : n.habit === 'down' ? `scende di ~${step} kHz a QSO`
      : 'resta vicino all\'ultimo lavorato';
  return `chiama su ${khz(n.fa)} ± ${khz(half)} · ${how}`;
}

// A caller record from a pile message, or null when it is malformed.
export function callerRecord(c) {
  if (!c || typeof c.call !== 'string' || !CALL_TEXT.test(c.call) || !finite(c.fa)) return null;
  return {
    call: c.call, fa: c.fa,
    wpm: finite(c.wpm) && c.wpm > 0 ? c.wpm : null,
    snr: finite(c.snr) ? c.snr : null,
    n: Number.isInteger(c.n) && c.n > 0 ? c.n : 0,
    t: finite(c.t) ? c.t : null,
    win: c.win === true, worked: c.worked === true,
  };
}

// A checked-mark record, or null when it is malformed.
export function markRecord(m) {
  if (!m || !finite(m.t) || !finite(m.fa) || !FROM.has(m.from)) return null;
  const call = typeof m.call === 'string' && CALL_TEXT.test(m.call) ? m.call : null;
  return { t: m.t, f: finite(m.f) ? m.f : null, fa: m.fa, call, from: m.from, rise: finite(m.rise) ? m.rise : null };
}

// Takes one pile message: the callers list replaces the one held, marks join
// the held ones (a mark already held, known by its time, is not taken
// twice). Returns whether anything changed.
export function takePile(m) {
  if (!m || typeof m !== 'object') return false;
  let changed = false;
  if (Array.isArray(m.callers)) {
    pile.callers = m.callers.slice(0, MAX_CALLERS).map(callerRecord).filter(Boolean);
    changed = true;
  }
  if ('next' in m) {
    const next = nextRecord(m.next);
    if (JSON.stringify(next) !== JSON.stringify(pile.next)) changed = true;
    pile.next = next;
  }
  if (Array.isArray(m.marks)) {
    for (const raw of m.marks) {
      const rec = markRecord(raw);
      if (!rec || pile.marks.some((x) => x.t === rec.t)) continue;
      pile.marks.push(rec);
      changed = true;
    }
    pile.marks.sort((a, b) => a.t - b.t);
    if (pile.marks.length > MAX_MARKS) pile.marks.splice(0, pile.marks.length - MAX_MARKS);
  }
  return changed;
}

export function clearPile() {
  pile.callers = [];
  pile.marks = [];
  pile.next = null;
}

export function latestCheck() {
  return pile.marks.length ? pile.marks[pile.marks.length - 1] : null;
}

// "K0KIN · 14028.14 · up 3.14": the call (when read), the frequency in kHz
// and how far above the DX (when the DX is known).
export function markText(m, dxHz) {
  const parts = [];
  if (m.call) parts.push(m.call);
  parts.push(khz(m.fa));
  if (finite(dxHz)) parts.push(upText(m.fa, dxHz));
  return parts.join(' · ');
}

// How sure the mark is, said plainly.
export function fromText(from) {
  if (from === 'confirmed') return 'confermato';
  if (from === 'call') return 'non confermato: dal nominativo';
  return 'non confermato: solo dalla salita';
}

// What the headline and the list show: the checked marks, and the rise
// marks of the ev messages that no checked mark covers (a server without the
// pile reading, or a mark whose pile message is still on its way).
export function listenItems(rises) {
  const items = pile.marks.map((m) => ({ ...m }));
  for (const l of rises) {
    if (pile.marks.some((m) => Math.abs(m.t - l.t) < 0.5)) continue;
    items.push({ t: l.t, f: l.f, fa: l.fa, call: null, from: null, rise: l.fa });
  }
  items.sort((a, b) => a.t - b.t);
  return items;
}

// The one answer to "where does the DX listen": the newest of listenItems,
// so the headline, the line and the axis mark on the waterfall and the
// histogram all show the checked mark where there is one.
export function latestListenItem(rises) {
  const items = listenItems(rises);
  return items.length ? items[items.length - 1] : null;
}

// The callers in two groups, as the server ordered them.
export function callerGroups(list) {
  return { inside: list.filter((c) => c.win), outside: list.filter((c) => !c.win) };
}

function callerItem(c, dxHz, tNow) {
  const li = document.createElement('li');
  if (c.worked) li.className = 'worked';
  const call = document.createElement('b');
  call.className = 'call';
  call.textContent = c.call;
  const f = document.createElement('span');
  f.className = 'cf';
  f.textContent = finite(dxHz) ? `${khz(c.fa)} · ${upText(c.fa, dxHz)}` : khz(c.fa);
  const info = document.createElement('span');
  info.className = 'ci';
  const bits = [];
  if (c.wpm != null) bits.push(`${Math.round(c.wpm)} wpm`);
  if (c.snr != null) bits.push(`${Math.round(c.snr)} dB`);
  bits.push(`×${c.n}`);
  if (c.t != null && finite(tNow)) bits.push(ago(Math.max(0, tNow - c.t)));
  info.textContent = bits.join(' · ');
  li.append(call, f, info);
  if (c.worked) {
    const w = document.createElement('span');
    w.className = 'wk';
    w.textContent = 'lavorato';
    li.appendChild(w);
  }
  return li;
}

// The "Chiamanti" panel.
export function renderCallers(dxHz, tNow) {
  const list = $('callers-list');
  if (!list) return;
  const { inside, outside } = callerGroups(pile.callers);
  list.textContent = '';
  const group = (title, items) => {
    if (!items.length) return;
    const h = document.createElement('li');
    h.className = 'grp';
    h.textContent = title;
    list.appendChild(h);
    for (const c of items) list.appendChild(callerItem(c, dxHz, tNow));
  };
  group('Nella finestra di ascolto', inside);
  group('Altrove nella banda', outside);
  $('callers-empty').hidden = pile.callers.length > 0;
}
