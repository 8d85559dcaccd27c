// The page's texts around the waterfall: the status line in the header,
// where the DX listens (the latest mark in the top strip, the list and the
// histogram of recent marks) and the DX's own decoded text.
import { $, ago, finite, isCall, khz, probe } from './util.mjs';
import { server } from './server.mjs';
import { view } from './view.mjs';
import { events } from './events.mjs';
import { pile, listenItems, markText, fromText, nextText, renderCallers } from './pile.mjs';
import { wf, showWfMsg } from './waterfall.mjs';
import { streamNow } from './live.mjs';

export const panels = {
  hist: null, hctx: null,        // the histogram's canvas
  flashTimer: 0,                 // ends a flashed message
  lasting: '',                   // the latest status text that holds until the next
  passing: null,                 // the latest passing one (PASSING), once shown
  statusTimer: 0,                // ends the passing one
  passingUntil: 0,               // performance.now() when it ends
};

export function initPanels() {
  panels.hist = $('hist');
  panels.hctx = panels.hist.getContext('2d');
}

// ---- status line -------------------------------------------------------------
// The program's status text stays its current status until another comes,
// also when it only answered one command ("Memoria 20 m salvata…") or
// reported a failure it has recovered from. Such texts are shown for
// their time and then give way to the last lasting status; every cfg
// repeats the current status, which must not bring them back.
export const PASSING = [
  [/^Memoria \S+ m salvata/, 10],
  [/^In riproduzione la frequenza centrale non si cambia/, 10],
  [/^Frequenza fuori dalle bande radioamatoriali/, 10],
  [/^Con il driver diretto non c'è la finestra/, 10],
  [/^Errore nel calcolo/, 30],
  // news of the moment: the radio joined, the recording starts over
  [/^Radio collegata/, 10],
  [/^Registrazione: ricomincio da capo/, 10],
  [/^Radio: modo CW in trasmissione non impostato/, 10],
];
export function passingFor(text) {
  for (const [re, s] of PASSING) if (re.test(text)) return s;
  return 0;
}

// The diagnostics repeat the current status every 3 s with the input rate
// after it; the same text at another rate is not a new one.
const stem = (text) => (text === null ? null : text.replace(/ · \d+ k\/s$/, ''));

function showStatus(text) {
  const el = $('status');
  el.textContent = text;
  el.title = text;
  el.classList.toggle('err', /^Errore|^ERRORE|Nessun dato/.test(text));
}

export function setStatus(text) {
  server.status = text;
  probe.status = text;
  const hold = passingFor(text);
  if (!hold) {
    panels.lasting = text;
    panels.passing = null;
    panels.passingUntil = 0;
    clearTimeout(panels.statusTimer);
    showStatus(text);
  } else if (stem(text) !== stem(panels.passing)) {
    panels.passing = text;
    showStatus(text);
    clearTimeout(panels.statusTimer);
    panels.passingUntil = performance.now() + hold * 1000;
    panels.statusTimer = setTimeout(() => showStatus(panels.lasting), hold * 1000);
  }
  if (!server.cfg.ready) showWfMsg(true);
}

// A message of the page's own, shown as an error for 2.5 s over the status.
export function flash(text) {
  const el = $('status');
  el.textContent = text;
  el.classList.add('err');
  clearTimeout(panels.flashTimer);
  panels.flashTimer = setTimeout(() => showStatus(performance.now() < panels.passingUntil ? panels.passing : panels.lasting), 2500);
}

// ---- where the DX listens ----------------------------------------------------
// "TX qui" for a mark while a transceiver is connected (its click is taken
// by the transceiver's section, which sends the command), else null.
function txButton(hz) {
  if (!server.rig || !server.rig.connected || !finite(hz)) return null;
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'txq';
  b.dataset.f = String(hz);
  b.textContent = 'TX qui';
  b.title = `Trasmetti su ${khz(hz)} kHz (split)`;
  return b;
}

// The headline and the list show the checked marks (the call the DX worked,
// where it called, and whether the rise after the over agrees), with the
// rise marks that no checked mark covers.
function fromTag(item) {
  const tag = document.createElement('span');
  tag.className = item.from === 'confirmed' ? 'from ok' : 'from unconf';
  tag.textContent = fromText(item.from);
  return tag;
}

export function renderListenPanels() {
  const now = $('listen-now');
  const items = listenItems(events.listens);
  const ll = items.length ? items[items.length - 1] : null;
  if (!ll) {
    now.className = 'none';
    now.textContent = 'nessuna indicazione di ascolto finora';
  } else {
    now.className = ll.from === 'confirmed' ? '' : 'unconf';
    const big = document.createElement('span');
    big.className = 'big';
    big.textContent = `ascolta su ${markText(ll, server.cfg.dx)}`;
    now.textContent = '';
    now.appendChild(big);
    now.appendChild(fromTag(ll));
    const a = document.createElement('span');
    a.className = 'ago';
    a.textContent = ago(streamNow() - ll.t);
    now.appendChild(a);
    const tx = txButton(ll.fa);
    if (tx) now.appendChild(tx);
  }
  renderNext();
  const list = $('listen-list');
  const sorted = items.slice().reverse().slice(0, 8);
  list.textContent = '';
  for (const l of sorted) {
    const li = document.createElement('li');
    if (l.from !== 'confirmed') li.className = 'unconf';
    const f = document.createElement('span');
    f.textContent = markText(l, server.cfg.dx);
    const a = document.createElement('span');
    a.className = 'ago';
    a.textContent = ago(streamNow() - l.t);
    li.append(f, fromTag(l), a);
    const tx = txButton(l.fa);
    if (tx) li.appendChild(tx);
    list.appendChild(li);
  }
  $('listen-empty').hidden = sorted.length > 0;
  drawHist();
  renderCallers(server.cfg.dx, streamNow());
}

// Where to call next, in the top strip and atop the panel, each with "TX qui"
// for the predicted frequency; hidden while the DX shows no usable pattern.
function renderNext() {
  const n = pile.next;
  for (const id of ['next-now', 'listen-next']) {
    const el = $(id);
    if (!el) continue;
    el.hidden = !n;
    el.textContent = '';
    if (!n) continue;
    const t = document.createElement('span');
    t.className = 'nt';
    t.textContent = nextText(n);
    t.title = 'Dove il DX dovrebbe ascoltare al prossimo QSO, dai suoi ultimi ascolti';
    el.appendChild(t);
    const tx = txButton(n.fa);
    if (tx) el.appendChild(tx);
  }
}

// Histogram of the listen marks of the last 10 minutes over the listening window.
function drawHist() {
  const { hist, hctx } = panels;
  const { dpr } = view;
  const cfg = server.cfg;
  const r = hist.getBoundingClientRect();
  const w = Math.max(1, Math.round(r.width * dpr)), h = Math.max(1, Math.round(r.height * dpr));
  if (hist.width !== w || hist.height !== h) { hist.width = w; hist.height = h; }
  hctx.clearRect(0, 0, w, h);
  if (!cfg.ready || !finite(cfg.dx) || !Array.isArray(cfg.up)) return;
  const lo = Math.min(cfg.up[0], cfg.up[1]), hi = Math.max(cfg.up[0], cfg.up[1]);
  if (!(hi > lo)) return;
  const nb = 24;
  const counts = new Array(nb).fill(0);
  // the checked marks where there are, as the headline shows them
  const items = listenItems(events.listens);
  const recent = items.filter((l) => l.t >= wf.tMax - 600);
  const ll = items.length ? items[items.length - 1] : null;
  let latestBin = -1;
  for (const l of recent) {
    const up = (l.fa - cfg.dx) / 1000;
    if (up < lo || up > hi) continue;
    const b = Math.min(nb - 1, Math.floor(((up - lo) / (hi - lo)) * nb));
    counts[b]++;
    if (l === ll) latestBin = b;
  }
  const max = Math.max(1, ...counts);
  const labelH = 16 * dpr;
  const bh = h - labelH;
  const bwid = w / nb;
  for (let b = 0; b < nb; b++) {
    if (!counts[b]) continue;
    const hh = Math.max(3 * dpr, (counts[b] / max) * (bh - 2 * dpr));
    hctx.fillStyle = b === latestBin ? '#35e3ff' : 'rgba(53, 227, 255, 0.45)';
    hctx.fillRect(b * bwid + dpr, bh - hh, bwid - 2 * dpr, hh);
  }
  hctx.fillStyle = '#27395a';
  hctx.fillRect(0, bh, w, dpr);
  hctx.font = `${Math.round(12 * dpr)}px system-ui, "DejaVu Sans", sans-serif`;
  hctx.fillStyle = '#8ea2c0';
  hctx.textBaseline = 'top';
  hctx.textAlign = 'left';
  hctx.fillText(`up ${lo}`, 0, bh + 2 * dpr);
  hctx.textAlign = 'right';
  hctx.fillText(`up ${hi} kHz`, w, bh + 2 * dpr);
  // the count goes between the two edges where it fits (a narrow side column)
  const count = `${recent.length} negli ultimi 10 min`;
  const room = w - 2 * Math.max(hctx.measureText(`up ${lo}`).width, hctx.measureText(`up ${hi} kHz`).width) - 16 * dpr;
  hctx.textAlign = 'center';
  if (hctx.measureText(count).width <= room) hctx.fillText(count, w / 2, bh + 2 * dpr);
}

// ---- the DX's text -------------------------------------------------------------
export function renderDxText() {
  const box = $('dxtext');
  const mine = events.words.filter((w) => w.dx).sort((a, b) => a.t - b.t).slice(-90);
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
  box.textContent = '';
  if (!mine.length) {
    const e = document.createElement('span');
    e.className = 'empty';
    e.textContent = 'Ancora nulla decodificato sulla frequenza del DX.';
    box.appendChild(e);
    return;
  }
  // a pause of more than 4 s between words starts a new over on a new line
  let over = null, prev = -1e9;
  for (const w of mine) {
    if (!over || w.t - prev > 4) {
      over = document.createElement('div');
      over.className = 'over';
      box.appendChild(over);
    } else {
      over.appendChild(document.createTextNode(' '));
    }
    const s = document.createElement('span');
    s.className = isCall(w.w) ? 'call' : 'w';
    s.textContent = w.w;
    over.appendChild(s);
    prev = w.t;
  }
  if (atBottom) box.scrollTop = box.scrollHeight;
}
