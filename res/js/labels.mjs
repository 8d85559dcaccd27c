// Labels: the decoded words and listen marks written on the waterfall. Each
// belongs to a row (time of the word's start) and a trace (its frequency),
// and is tied to that point by a tick. Labels never cover each other: each
// takes the first free place among a few beside its trace (right, left, then
// lifted towards later rows) and, where none is free, it is left out; it
// stays in the panels and shows under the pointer or a tap (labelsNear).
// The more important label wins a place: DX words, then listen marks, the
// worked call, callers, other words; a later label that outranks an earlier
// one takes its place and the earlier one moves or goes. This module owns
// the list of labels, their layout on the present view and how one is drawn
// into a waterfall tile ({m, tctx}: block m of TILE rows and the 2D context
// of its text layer).
import { probe } from './util.mjs';
import { server } from './server.mjs';
import { view, TILE, freqToX, lineOf } from './view.mjs';

const PRIO = { dx: 5, listen: 4, worked: 3, call: 2, word: 1 };

// Places tried in turn: side of the trace, and lift in label heights (a
// lifted label sits on later rows and its tick climbs to it).
const PLACES = [[1, 0], [-1, 0], [1, 1], [-1, 1], [1, 2], [-1, 2]];
const MAX_LIFT = 2;
const GAP_CSS = 2;               // free room kept around each label, CSS px
const MAX_H_CSS = 18;            // the tallest label, CSS px

export const labels = {
  list: [],                      // {k, fa, text, kind, prio, seq, y, xc, w, h, x0, x1, ky, shown}, sorted by k (and so by y)
  measureCtx: null,              // for text widths; made on first use
  redrawTiles: null,             // (set of tile numbers) → redraws their text layers; set by the waterfall
};

const STYLE = {
  dx: { px: 14, weight: 700, h: 18, box: 'rgba(40, 24, 0, 0.88)', ink: '#ffd277', tick: '#ffb020' },
  listen: { px: 13, weight: 700, h: 18, box: 'rgba(0, 30, 40, 0.85)', ink: '#35e3ff', tick: '#35e3ff' },
  worked: { px: 13, weight: 700, h: 18, box: 'rgba(0, 36, 16, 0.85)', ink: '#7dffb0', tick: '#46dc82' },
  call: { px: 13, weight: 700, h: 18, box: 'rgba(0, 0, 0, 0.74)', ink: '#ffffff', tick: 'rgba(255, 255, 255, 0.7)' },
  word: { px: 12, weight: 400, h: 15, box: 'rgba(0, 0, 0, 0.55)', ink: '#cdd8ea', tick: 'rgba(205, 216, 234, 0.55)' },
};

function labelFont(kind) {
  const s = STYLE[kind];
  return `${s.weight} ${Math.round(s.px * view.dpr)}px system-ui, "DejaVu Sans", sans-serif`;
}

// Size and trace position on the present view.
function measureLabel(l) {
  const { dpr } = view;
  if (!labels.measureCtx) labels.measureCtx = document.createElement('canvas').getContext('2d');
  labels.measureCtx.font = labelFont(l.kind);
  l.xc = freqToX(l.fa);
  l.y = lineOf(l.k);             // the device-pixel line of its row at the present speed
  l.w = labels.measureCtx.measureText(l.text).width + 6 * dpr;
  l.h = Math.round(STYLE[l.kind].h * dpr);
}

// Puts l at place p (an entry of PLACES).
function putAt(l, [side, lift]) {
  const { dpr, wdev } = view;
  const geo = server.geo;
  // clear of the trace, even when zoomed in on a wide bin
  const halfBin = geo ? ((geo.bw / (view.hi - view.lo)) * wdev) / 2 : 0;
  const lead = Math.max((l.kind === 'listen' ? 9 : 5) * dpr, halfBin + 4 * dpr);
  l.x0 = side > 0 ? l.xc + lead : l.xc - lead - l.w;
  l.x1 = l.x0 + l.w;
  l.ky = l.y + lift * (l.h + GAP_CSS * dpr);
}

function lowerBound(y) {
  const list = labels.list;
  let a = 0, b = list.length;
  while (a < b) { const m = (a + b) >> 1; if (list[m].y < y) a = m + 1; else b = m; }
  return a;
}

// Lines within which another label's box can meet l's.
function reach() { return (MAX_LIFT + 1) * (MAX_H_CSS + GAP_CSS) * view.dpr + MAX_H_CSS * view.dpr; }

function collides(l, o) {
  const gap = GAP_CSS * view.dpr;
  return l.x0 < o.x1 + gap && o.x0 < l.x1 + gap && l.ky < o.ky + o.h + gap && o.ky < l.ky + l.h + gap;
}

// The shown labels near l that `counts(o)` says l must keep clear of.
function *neighbours(l, counts) {
  const list = labels.list;
  const r = reach();
  for (let i = lowerBound(l.y - r); i < list.length && list[i].y <= l.y + r; i++) {
    const o = list[i];
    if (o !== l && o.shown && counts(o)) yield o;
  }
}

// Gives l the first free place on screen, keeping clear of the labels that
// `counts` names; false (and l hidden) when there is none.
function place(l, counts) {
  const { wdev } = view;
  for (const p of PLACES) {
    putAt(l, p);
    if (l.x0 < 0 || l.x1 > wdev) continue;
    let free = true;
    for (const o of neighbours(l, counts)) if (collides(l, o)) { free = false; break; }
    if (free) { l.shown = true; return true; }
  }
  l.shown = false;
  return false;
}

const outranks = (a, b) => a.prio > b.prio || (a.prio === b.prio && a.seq < b.seq);

// Lines a label's drawing covers: from its mark's circle to its box's top.
const rowLo = (l) => l.y - 6 * view.dpr;
const rowHi = (l) => l.ky + l.h;
const labelTouches = (l, m) => rowHi(l) >= m * TILE && rowLo(l) < (m + 1) * TILE;

function tilesOf(l, into) {
  for (let m = Math.floor(rowLo(l) / TILE); m <= Math.floor(rowHi(l) / TILE); m++) into.add(m);
}

// Lays every label out again for the present view.
export function layoutLabels() {
  const list = labels.list;
  for (const l of list) { measureLabel(l); l.shown = false; }
  const order = list.slice().sort((a, b) => (outranks(a, b) ? -1 : 1));
  for (const l of order) place(l, () => true);
  probe.labels = list.reduce((n, l) => n + (l.shown ? 1 : 0), 0);
}

let seq = 0;

// Adds a label {k, fa, text, kind} and draws it, moving or leaving out the
// less important labels in its place.
export function insertLabel(l) {
  const list = labels.list;
  l.prio = PRIO[l.kind] || 1;
  l.seq = seq++;
  measureLabel(l);
  list.splice(lowerBound(l.y + 1), 0, l);
  if (list.length > 6000) list.splice(0, list.length - 5000);
  if (!place(l, (o) => outranks(o, l))) return;
  const dirty = new Set();
  tilesOf(l, dirty);
  const bumped = [...neighbours(l, (o) => !outranks(o, l))].filter((o) => collides(l, o));
  for (const o of bumped) {
    tilesOf(o, dirty);
    o.shown = false;
    if (place(o, () => true)) tilesOf(o, dirty);
  }
  probe.labels = probe.labels + 1 - bumped.filter((o) => !o.shown).length;
  labels.redrawTiles(dirty);
}

export function clearLabels() {
  labels.list = [];
  probe.labels = 0;
}

// Draws the shown labels that touch tile m into its (cleared) text layer,
// the less important first.
export function drawLabelsInto(tile) {
  const list = labels.list;
  const todo = [];
  for (let i = lowerBound(tile.m * TILE - reach()); i < list.length && rowLo(list[i]) < (tile.m + 1) * TILE; i++) {
    const l = list[i];
    if (l.shown && labelTouches(l, tile.m)) todo.push(l);
  }
  todo.sort((a, b) => a.prio - b.prio);
  for (const l of todo) drawLabel(tile, l);
}

function drawLabel(tile, l) {
  const dpr = view.dpr;
  const s = STYLE[l.kind];
  const c = tile.tctx;
  const rowY = (line) => TILE - 1 - (line - tile.m * TILE);
  const y = rowY(l.y);           // the line of the label's time
  const base = rowY(l.ky);       // the box's bottom
  const top = base - l.h + 3 * dpr;
  const near = l.x0 > l.xc ? l.x0 : l.x1;
  // the tick: from the trace at the label's row to the box's near edge
  c.strokeStyle = s.tick;
  c.lineWidth = dpr;
  c.beginPath();
  c.moveTo(l.xc, y);
  c.lineTo(near, base - 2 * dpr);
  c.stroke();
  if (l.kind === 'listen') {
    c.lineWidth = 2 * dpr;
    c.beginPath();
    c.arc(l.xc, y, 5 * dpr, 0, 2 * Math.PI);
    c.stroke();
  }
  c.fillStyle = s.box;
  c.fillRect(l.x0, top, l.w, l.h);
  if (l.kind === 'dx' || l.kind === 'worked') {
    c.fillStyle = s.tick;
    c.fillRect(near === l.x0 ? l.x0 : l.x1 - 2 * dpr, top, 2 * dpr, l.h);
  }
  c.font = labelFont(l.kind);
  c.textBaseline = 'alphabetic';
  c.fillStyle = s.ink;
  c.fillText(l.text, l.x0 + 3 * dpr, base - 1 * dpr);
}

// Every label, shown or not, whose point lies within `radius` device px of
// (x device px, device-pixel line), the most important first: what a
// pointer or a tap on the waterfall reveals.
export function labelsNear(x, line, radius) {
  const list = labels.list;
  const out = [];
  for (let i = lowerBound(line - radius); i < list.length && list[i].y <= line + radius; i++) {
    const l = list[i];
    if (Math.abs(l.xc - x) <= radius) out.push(l);
  }
  return out.sort((a, b) => b.prio - a.prio || b.k - a.k);
}

// The shown labels' boxes, for the tests.
probe.labelBoxes = () => labels.list.filter((l) => l.shown).map(({ k, y, ky, x0, x1, h, xc, fa, kind, text }) => ({ k, y, ky, x0, x1, h, xc, fa, kind, text }));
probe.labelList = () => labels.list.map(({ k, fa, kind, text, shown }) => ({ k, fa, kind, text, shown }));
