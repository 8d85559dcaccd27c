// The waterfall: the rows received (kept for redrawing), their colours, the
// tiles they are drawn into, the steady scrolling, zoom and pan of the view,
// and the message shown while it is empty. Its state is `wf`.
//
// Rows and labels are drawn once into horizontal tiles that sit at fixed
// places in one tall strip; the strip slides down under a compositor
// animation. Nothing is redrawn to scroll and the main thread does not touch
// the picture from frame to frame, so 100 rows per second at 4096 levels
// cost little: each new row is one putImageData of one line.
// Rows are merged `view.rpp` to a device-pixel line (the speed): line L
// holds rows L·rpp … L·rpp + rpp − 1, each pixel the strongest level among
// them, so no dot is lost at a slower speed. Tile m holds lines m·TILE …
// m·TILE + TILE − 1, newest at its top; pool slot m mod K holds it. In the
// strip, line L lies at line(kBase) − L device pixels; the strip's offset
// is line(kShown) − line(kBase), so the row kShown is at the top edge.
import { $, clamp, finite, nowS, probe } from './util.mjs';
import { server } from './server.mjs';
import { view, TILE, bandEdges, lineOf } from './view.mjs';
import { redraw } from './frame.mjs';
import { labels, insertLabel, drawLabelsInto, layoutLabels } from './labels.mjs';
import { load, save } from './store.mjs';

// Waterfall rows, kept for redrawing after a zoom: a ring of R rows indexed
// by row number k = round(t / rowdt), so that a row received twice (history
// and live) is stored once and rows may arrive in any order. 82 s: the
// slowest speed on a tall waterfall (8 rows a line, 1000 lines), 33.5 MB at
// the widest rows of 4096 levels.
export const R = 8192;

// Rows arrive in bursts (one message every 50 ms or more, later on a busy
// machine or network); the display runs a steady clock a little behind the
// program so the picture glides at one row per 10 ms instead of jumping a
// burst at a time. The clock is the local time plus an offset to the
// program's stream time: the largest (stream time of the newest row − local
// time of its arrival) seen, which the burst that came soonest after its
// rows were made sets; it leaks slowly so that it follows a stream that runs
// a little slower than the local clock. The picture stays behind that clock
// by the usual gap between bursts plus a margin for how late they come, both
// measured, so the top edge keeps to the rows that have come while staying
// as near the program as the bursts allow (about a tenth of a second on a
// quiet network).
// With every rows message (and, when none come, five times a second) the
// strip gets a new linear animation, in whole device pixels, towards where
// the clock will be 0.4 s later; renewing it together with the new rows
// costs no extra frame. It never runs backwards, and once rows have stopped
// coming for a while it stops at the newest row instead of scrolling on into
// emptiness.
const HORIZON = 0.4;

export const wf = {
  ring: null,                    // Uint8Array(R * nbins)
  ringK: new Int32Array(R).fill(-1), // row number held by each ring slot
  kMax: -1,                      // newest row number stored
  kMin: -1,                      // oldest row number stored
  past: { on: false, asked: -1, ask: null }, // the history's older rows, asked for a piece at a time
  tMax: -1,                      // stream time of that row, s
  lut: new Uint32Array(256),     // level → RGBA
  floor: 0,                      // level drawn black (and all below)
  span: 255,                     // levels from the floor up to the top colour
  colA: new Int32Array(1),       // per device-pixel column: first level it covers (−1: none)
  colB: new Int32Array(1),       // and the last
  tilesEl: null, scrollEl: null, // #tiles (stretched while a gesture previews) and the strip in it
  pool: [],                      // {el, img, txt, ictx, tctx, m}
  kBase: null,                   // row at the strip's origin
  rowImg: null, rowPix: null,    // one device-pixel line to put
  clock: { off: null, jit: 0.02, gap: 0.05, arrival: 0 },
  kShown: 0,                     // row at the top edge at the last sync
  anim: null,                    // {a, k0, k1, t0, dur}
  rendered: { lo: 0, hi: 1 },    // the view the tiles were drawn for
  renderPending: false,
  renderTimer: 0,
  saveTimer: 0,                  // remembers the view once it rests
  keptView: null,                // {lo, hi}: the view opened on or last remembered
};

export function initWaterfall() {
  labels.redrawTiles = redrawLabels;
  wf.tilesEl = $('tiles');
  wf.scrollEl = $('scroll');
  setInterval(() => { if (nowS() - wf.clock.arrival > 0.15) syncScroll(false); }, 200);
}

// ---- colours ---------------------------------------------------------------
// Colour map over the level: black → navy → blue → cyan → yellow → orange →
// white. Levels run from 0 (≤ 1 dB over the noise median) to 255 (≥ 31 dB)
// with a 0.8 power law between; on a quiet band 95 % of the noise stays
// below about 55 and a CW signal 8 dB over the noise reaches about 80. So
// the noise is kept dark up to 55 and the colours open out right above it,
// where weak signals lie. The operator's floor and span stretch a part of
// the levels over the whole map first (0 and 255: the map as it is); a
// higher floor darkens the noise, a smaller span brightens weak signals.
const STOPS = [
  [0, 2, 4, 10], [30, 5, 12, 35], [55, 12, 34, 98], [80, 22, 96, 196],
  [110, 44, 192, 232], [150, 240, 230, 80], [200, 255, 150, 40], [255, 255, 255, 255],
];
export function buildLut() {
  for (let i = 0; i < 256; i++) {
    const x = clamp(((i - wf.floor) * 255) / wf.span, 0, 255);
    let s = 1;
    while (s < STOPS.length - 1 && STOPS[s][0] < x) s++;
    const [x0, r0, g0, b0] = STOPS[s - 1];
    const [x1, r1, g1, b1] = STOPS[s];
    const u = x1 > x0 ? (x - x0) / (x1 - x0) : 0;
    const r = Math.round(r0 + (r1 - r0) * u), g = Math.round(g0 + (g1 - g0) * u), b = Math.round(b0 + (b1 - b0) * u);
    wf.lut[i] = (255 << 24) | (b << 16) | (g << 8) | r; // RGBA bytes on a little-endian machine
  }
}

// New colours, redrawn shortly (the sliders send many steps).
export function setColours(floor, span) {
  wf.floor = floor;
  wf.span = span;
  buildLut();
  wf.renderPending = true;
  clearTimeout(wf.renderTimer);
  wf.renderTimer = setTimeout(fullRender, 60);
}

// Per device-pixel column: the range of waterfall levels it covers. Zoomed
// out, a column takes the strongest level of its range, so that a narrow CW
// trace never disappears between columns.
function buildColumns() {
  const { wdev } = view;
  const geo = server.geo;
  const colA = wf.colA = new Int32Array(wdev);
  const colB = wf.colB = new Int32Array(wdev);
  if (!geo) { colA.fill(-1); return; }
  const d = (view.hi - view.lo) / wdev;
  for (let x = 0; x < wdev; x++) {
    const fa = view.lo + x * d;
    let a = Math.floor((fa - geo.edge0) / geo.bw);
    let b = Math.ceil((fa + d - geo.edge0) / geo.bw) - 1;
    if (b < a) b = a;
    if (b < 0 || a >= geo.nbins) { colA[x] = -1; continue; }
    colA[x] = Math.max(0, a);
    colB[x] = Math.min(geo.nbins - 1, b);
  }
}

// ---- tiles -----------------------------------------------------------------
export function makeTiles() {
  const { wdev, wcss, hdev, dpr } = view;
  wf.scrollEl.textContent = '';
  wf.pool = [];
  const k = Math.ceil(hdev / TILE) + 3;
  for (let i = 0; i < k; i++) {
    const el = document.createElement('div');
    el.className = 'tile';
    const img = document.createElement('canvas');
    const txt = document.createElement('canvas');
    for (const c of [img, txt]) {
      c.width = wdev;
      c.height = TILE;
      c.style.width = `${wcss}px`;
      c.style.height = `${TILE / dpr}px`;
      el.appendChild(c);
    }
    el.style.display = 'none';
    wf.scrollEl.appendChild(el);
    wf.pool.push({ el, img, txt, ictx: img.getContext('2d'), tctx: txt.getContext('2d'), m: -1 });
  }
  wf.rowImg = new ImageData(wdev, 1);
  wf.rowPix = new Uint32Array(wf.rowImg.data.buffer);
}

// The tile for block m, claimed (and cleared) if its slot holds an older
// block; null when the slot already holds a newer block (the row is too old).
function tileFor(m) {
  const tile = wf.pool[m % wf.pool.length];
  if (tile.m === m) return tile;
  if (tile.m > m) return null;
  tile.ictx.clearRect(0, 0, view.wdev, TILE);
  tile.tctx.clearRect(0, 0, view.wdev, TILE);
  tile.m = m;
  placeTile(tile);
  drawLabelsInto(tile);
  return tile;
}

const lineBases = new Int32Array(8);

// Draws line L from the rows of it that are kept.
function drawLine(L) {
  const geo = server.geo;
  if (!wf.pool.length || !geo) return;
  const m = Math.floor(L / TILE);
  const tile = tileFor(m);
  if (!tile) return;
  const { ring, ringK, colA, colB, rowPix, lut } = wf;
  const s = Math.min(view.rpp, lineBases.length);
  let n = 0;
  for (let k = L * s; k < L * s + s; k++) if (k >= 0 && ringK[k % R] === k) lineBases[n++] = (k % R) * geo.nbins;
  if (!n) return;
  const wdev = view.wdev;
  for (let x = 0; x < wdev; x++) {
    const a = colA[x];
    if (a < 0) { rowPix[x] = 0; continue; }
    const b = colB[x];
    let v = 0;
    for (let i = 0; i < n; i++) {
      const base = lineBases[i];
      for (let j = a; j <= b; j++) if (ring[base + j] > v) v = ring[base + j];
    }
    rowPix[x] = lut[v];
  }
  tile.ictx.putImageData(wf.rowImg, 0, TILE - 1 - (L - m * TILE));
}

function placeTile(t) {
  t.el.style.transform = `translateY(${(lineOf(wf.kBase) - (t.m * TILE + TILE - 1)) / view.dpr}px)`;
  t.el.style.display = '';
}

function clearTiles() {
  for (const t of wf.pool) {
    t.ictx.clearRect(0, 0, view.wdev, TILE);
    t.tctx.clearRect(0, 0, view.wdev, TILE);
    t.m = -1;
    t.el.style.display = 'none';
  }
}

// A new label, drawn on the tiles it touches.
export function addLabel(l) {
  insertLabel(l);
}

// Draws the text layers of the tiles numbered in `ms` again (labels moved).
function redrawLabels(ms) {
  for (const m of ms) {
    const tile = wf.pool.length && m >= 0 ? wf.pool[m % wf.pool.length] : null;
    if (!tile || tile.m !== m) continue;
    tile.tctx.clearRect(0, 0, view.wdev, TILE);
    drawLabelsInto(tile);
  }
}

// Redraws everything for the present view (after a zoom, pan, resize or a
// change of colours).
export function fullRender() {
  wf.renderPending = false;
  previewReset();
  buildColumns();
  layoutLabels();
  clearTiles();
  const kMax = wf.kMax;
  if (!server.geo || kMax < 0) return;
  const top = lineOf(kMax);
  const lowest = Math.max(0, top - (wf.pool.length - 1) * TILE + 1, lineOf(Math.max(0, kMax - R + 1)));
  for (let L = lowest; L <= top; L++) drawLine(L);
  syncScroll(true);
}

// ---- rows ------------------------------------------------------------------
// A new geometry: room for R rows of nbins levels.
export function newRing(nbins) {
  wf.ring = new Uint8Array(R * nbins);
}

// Forgets every row.
export function clearRows() {
  wf.ringK.fill(-1);
  wf.kMax = -1;
  wf.kMin = -1;
  wf.past.on = false;
  wf.past.asked = -1;
  wf.tMax = -1;
  wf.clock.off = null;
  wf.kShown = 0;
  wf.kBase = null;
  if (wf.anim) { wf.anim.a.cancel(); wf.anim = null; }
  probe.rows = 0;
  clearTiles();
}

// A rows message (first byte 1). `startAfresh` is called when the stream
// time has jumped by more than a minute without a new cfg, to forget every
// row, word and mark before the rows are taken.
export function takeRows(buf, startAfresh) {
  if (buf.byteLength < 17) return;
  const geo = server.geo;
  const dv = new DataView(buf);
  const t0 = dv.getFloat64(1, true);
  const n = dv.getUint32(9, true);
  const B = dv.getUint32(13, true);
  probe.rowsMsgs++;
  if (!geo || B !== geo.nbins || !Number.isFinite(t0) || 17 + n * B > buf.byteLength) { probe.rowsSkipped += n; return; }
  const dt = geo.rowdt;
  let newest = -1;
  let k0 = Infinity, k1 = -1;                // the rows taken, drawn once per line after

  for (let i = 0; i < n; i++) {
    const k = Math.round(t0 / dt) + i;
    if (k < 0) continue;
    if (wf.kMax >= 0 && (k < wf.kMax - 60 / dt || k > wf.kMax + 600 / dt)) startAfresh();
    if (k <= wf.kMax - R) continue;        // older than anything kept
    if (wf.kBase === null) wf.kBase = k;
    const slot = k % R;
    if (wf.ringK[slot] === k) continue;    // already have it (history and live)
    wf.ringK[slot] = k;
    wf.ring.set(new Uint8Array(buf, 17 + i * B, B), slot * B);
    probe.rows++;
    if (k > wf.kMax) { wf.kMax = k; newest = k; }
    if (wf.kMin < 0 || k < wf.kMin) wf.kMin = k;
    if (k < k0) k0 = k;
    if (k > k1) k1 = k;
  }
  for (let L = lineOf(k0), top = lineOf(k1); L <= top; L++) drawLine(L);
  // the piece of the past asked for: ask for the one before it
  const kLast = Math.round(t0 / dt) + n - 1;
  if (wf.past.asked >= 0 && kLast < wf.past.asked) { wf.past.asked = -1; if (n < 200) wf.past.on = false; askPast(); }
  if (newest >= 0) {
    wf.tMax = wf.kMax * dt;
    clockSample(wf.kMax * dt);
    syncScroll(false);
    if (!$('wfmsg').hidden) showWfMsg(false);
  }
}

// The welcome brings only the newest rows before the words and marks; the
// older ones are asked for here, one piece of up to 200 rows at a time, the
// next when the last has come. So at most one piece (0.8 MB at 250 kHz) is
// ever on the way ahead of the live rows, and a slow link keeps the picture
// current while the past fills in under it. `ask(prima)` sends the request.
export function startPast(ask) {
  wf.past.ask = ask;
  wf.past.on = true;
  askPast();
}

function askPast() {
  const past = wf.past;
  const geo = server.geo;
  if (!past.on || past.asked >= 0 || !geo || wf.kMin < 0) return;
  if (wf.kMax - wf.kMin + 1 >= R || wf.kMin === 0) { past.on = false; return; }
  if (past.ask(Math.round(wf.kMin * geo.rowdt * 100) / 100)) past.asked = wf.kMin;
  else past.on = false;
}

// The message over an empty waterfall: why it is empty.
export function showWfMsg(on) {
  const el = $('wfmsg');
  if (!on) { el.hidden = true; return; }
  el.hidden = false;
  el.textContent = server.cfg.ready ? 'In attesa delle righe del waterfall…' : `In attesa dei dati… ${server.status || ''}`;
}

// ---- scrolling -------------------------------------------------------------
export const displayDelay = () => clamp(wf.clock.gap + 2 * wf.clock.jit + 0.01, 0.05, 0.8);

// How fast the offset leaks, s per s: far above the drift of a sound card's
// clock (well under 0.001), far below the lateness of a burst.
const OFFSET_LEAK = 0.02;

function clockSample(tLast) {
  const clock = wf.clock;
  const now = nowS();
  const s = tLast - now;
  if (clock.off !== null) clock.off -= OFFSET_LEAK * Math.min(now - clock.arrival, 1);
  // first rows, or the stream jumped back: start afresh
  if (clock.off === null || s < clock.off - 2) {
    clock.off = s;
    clock.jit = 0.02;
  } else {
    // lateness of this burst behind the soonest, a stall counting at most 0.3 s
    const late = Math.min(Math.max(clock.off - s, 0), 0.3);
    clock.off = Math.max(clock.off, s);
    clock.jit += 0.05 * (late - clock.jit);
    clock.gap += 0.05 * (Math.min(now - clock.arrival, 1) - clock.gap);
  }
  clock.arrival = now;
}

// Row at the top edge now, as the running animation has put it.
export function shownRow(nowMs) {
  const anim = wf.anim;
  if (!anim) return wf.kShown;
  const u = clamp((nowMs - anim.t0) / anim.dur, 0, 1);
  return anim.k0 + Math.floor((anim.k1 - anim.k0) * u);
}

function syncScroll(force) {
  const geo = server.geo;
  const { clock, kMax } = wf;
  if (!geo || kMax < 0 || clock.off === null || wf.kBase === null) return;
  const nowMs = performance.now();
  const now = nowMs / 1000;
  const rate = 1 / geo.rowdt;
  let cur = Math.round(shownRow(nowMs));
  let target = (now + HORIZON + clock.off - displayDelay()) * rate;
  if (now - clock.arrival > Math.max(0.25, 2.5 * clock.gap)) target = Math.min(target, kMax);
  if (target - cur > 2 * rate || cur > kMax + rate) cur = Math.round(target - HORIZON * rate); // far off: jump
  target = Math.max(cur, Math.round(target));
  if (!force && wf.anim && wf.anim.k0 === cur && wf.anim.k1 === target) return;
  if (Math.abs(kMax - wf.kBase) > 1e6) { // keep strip coordinates small on a long run
    wf.kBase = kMax;
    for (const t of wf.pool) if (t.m >= 0) placeTile(t);
  }
  if (wf.anim) wf.anim.a.cancel();
  const lBase = lineOf(wf.kBase), dpr = view.dpr;
  const y = (k) => `translateY(${(lineOf(k) - lBase) / dpr}px)`;
  const steps = lineOf(target) - lineOf(cur);
  wf.kShown = cur;
  if (steps <= 0) {
    wf.anim = null;
    wf.scrollEl.style.transform = y(cur);
    return;
  }
  const dur = HORIZON * 1000;
  const a = wf.scrollEl.animate([{ transform: y(cur) }, { transform: y(target) }],
                                { duration: dur, easing: `steps(${steps}, end)`, fill: 'forwards' });
  wf.anim = { a, k0: cur, k1: target, t0: nowMs, dur };
}

// ---- zoom and pan ----------------------------------------------------------
// While the operator drags or pinches, the drawn tiles are stretched by CSS
// and the real redraw waits until the gesture rests.
function previewReset() {
  wf.rendered = { lo: view.lo, hi: view.hi };
  wf.tilesEl.style.transform = '';
}

function viewChanged() {
  const { rendered } = wf;
  const s = (rendered.hi - rendered.lo) / (view.hi - view.lo);
  const tx = ((rendered.lo - view.lo) / (view.hi - view.lo)) * view.wcss;
  wf.tilesEl.style.transform = `translateX(${tx}px) scaleX(${s})`;
  wf.renderPending = true;
  clearTimeout(wf.renderTimer);
  wf.renderTimer = setTimeout(() => { if (wf.renderPending && !view.dragging) fullRender(); }, 140);
  redraw('overlay');
  clearTimeout(wf.saveTimer);
  wf.saveTimer = setTimeout(rememberView, 800);
}

// ---- the view remembered per band -----------------------------------------
// This browser keeps its zoom and position for each band (absolute Hz, so a
// view is used again only where it lies inside the received span). Key: the
// band name, "-" outside the bands.
const VIEW_KEY = 'vista';
const bandKey = (c) => (typeof c.band === 'string' && /^\d{1,3}$/.test(c.band) ? c.band : '-');

// The remembered views, as far as they can be trusted.
export function readViews(d) {
  if (!d || typeof d !== 'object' || Array.isArray(d)) return undefined;
  const out = {};
  for (const [k, v] of Object.entries(d).slice(0, 20)) {
    if (!/^(\d{1,3}|-)$/.test(k) || !v || typeof v !== 'object') continue;
    if (finite(v.lo) && finite(v.hi) && v.lo > 0 && v.hi > v.lo && v.hi - v.lo <= 1e7) out[k] = { lo: v.lo, hi: v.hi };
  }
  return out;
}

// Only a view the operator changed is written: a page that merely opened
// on a remembered view must not write it back over a newer one.
function rememberView() {
  const c = server.cfg;
  if (!c.ready || !server.geo) return;
  const kept = wf.keptView;
  if (kept && kept.lo === view.lo && kept.hi === view.hi) return;
  const views = load(VIEW_KEY, readViews, {});
  views[bandKey(c)] = { lo: view.lo, hi: view.hi };
  save(VIEW_KEY, views);
  wf.keptView = { lo: view.lo, hi: view.hi };
}

// The view of a new picture (cfg c): the one this browser used last on the
// band, when it lies in the received span; else the DX and its listening
// window; else the whole span.
export function openView(c) {
  const [a, b] = bandEdges();
  const saved = load(VIEW_KEY, readViews, {})[bandKey(c)];
  if (saved && saved.lo >= a && saved.hi <= b) setView(saved.lo, saved.hi);
  else if (finite(c.dx) && c.dx > a && c.dx < b) viewDx(c);
  else setView(a, b);
  wf.keptView = { lo: view.lo, hi: view.hi };
}

export function setView(lo, hi) {
  const geo = server.geo;
  const [a, b] = bandEdges();
  const full = b - a;
  const minSpan = geo ? Math.max(20 * geo.bw, 1500) : 1;
  const span = clamp(hi - lo, Math.min(minSpan, full), full);
  let l = lo + (hi - lo - span) / 2;
  l = clamp(l, a, b - span);
  view.lo = l;
  view.hi = l + span;
  viewChanged();
}

// A new speed: every line is drawn again from the rows kept.
export function setSpeed(rpp) {
  if (rpp === view.rpp) return;
  view.rpp = rpp;
  fullRender();
  redraw('overlay');
}

export function zoomAt(fx, factor) {
  const span = (view.hi - view.lo) * factor;
  const k = (fx - view.lo) / (view.hi - view.lo);
  setView(fx - k * span, fx - k * span + span);
}

// The DX and its listening window (cfg c), with a little room below.
export function viewDx(c) {
  const hi = Array.isArray(c.up) && finite(c.up[0]) && finite(c.up[1]) ? Math.max(c.up[0], c.up[1]) * 1000 : 10000;
  setView(c.dx - 0.25 * hi - 1500, c.dx + 1.1 * hi + 500);
}
