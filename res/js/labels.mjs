// Labels: the decoded words and listen marks written on the waterfall. Each
// sits at its row (time of the word's start) and frequency; text rises above
// the row, towards later rows, like a skimmer's. Labels that would cover a
// more important one are left out (they stay in the panels). This module
// owns the list of labels, their layout on the present view and how one is
// drawn into a waterfall tile ({m, tctx}: block m of TILE rows and the 2D
// context of its text layer).
import { probe } from './util.mjs';
import { server } from './server.mjs';
import { view, TILE, freqToX, lineOf } from './view.mjs';

const PRIO = { listen: 4, dx: 3, call: 2, word: 1 };

export const labels = {
  list: [],                      // {k, fa, text, kind, prio, y, x0, x1, xc, w, h, shown}, sorted by k (and so by y)
  measureCtx: null,              // for text widths; made on first use
};

function labelFont(kind) {
  const px = kind === 'dx' ? 14 : kind === 'call' ? 13 : kind === 'listen' ? 13 : 12;
  const weight = kind === 'word' ? 400 : 700;
  return `${weight} ${Math.round(px * view.dpr)}px system-ui, "DejaVu Sans", sans-serif`;
}

function layoutLabel(l) {
  const { dpr, wdev } = view;
  const geo = server.geo;
  if (!labels.measureCtx) labels.measureCtx = document.createElement('canvas').getContext('2d');
  labels.measureCtx.font = labelFont(l.kind);
  const x = freqToX(l.fa);
  const pad = 3 * dpr;
  // right of the trace, clear of it even when zoomed in on a wide bin
  const halfBin = geo ? ((geo.bw / (view.hi - view.lo)) * wdev) / 2 : 0;
  const lead = Math.max(l.kind === 'listen' ? 9 * dpr : 3 * dpr, halfBin + 3 * dpr);
  l.w = labels.measureCtx.measureText(l.text).width + 2 * pad;
  l.x0 = x + lead;
  l.x1 = l.x0 + l.w;
  l.xc = x;
  l.y = lineOf(l.k);             // the device-pixel line of its row at the present speed
  l.h = Math.round((l.kind === 'word' ? 15 : 18) * dpr);
}

function lowerBound(y) {
  const list = labels.list;
  let a = 0, b = list.length;
  while (a < b) { const m = (a + b) >> 1; if (list[m].y < y) a = m + 1; else b = m; }
  return a;
}

function decideShown(l) {
  const { dpr, wdev } = view;
  const list = labels.list;
  if (l.x1 < 0 || l.x0 > wdev + 40 * dpr) { l.shown = false; return; }
  const gap = 2 * dpr;
  for (let i = lowerBound(l.y - l.h - 4 * dpr); i < list.length && list[i].y <= l.y + l.h + 4 * dpr; i++) {
    const o = list[i];
    if (o === l || !o.shown || o.prio < l.prio) continue;
    const overlapX = l.x0 < o.x1 + gap && o.x0 < l.x1 + gap;
    const overlapY = l.y < o.y + o.h && o.y < l.y + l.h;
    if (overlapX && overlapY) { l.shown = false; return; }
  }
  l.shown = true;
}

// Lays every label out again for the present view.
export function layoutLabels() {
  const list = labels.list;
  for (const l of list) { layoutLabel(l); l.shown = false; }
  // decide in order of importance, then time, so a call keeps its place
  const order = list.slice().sort((a, b) => b.prio - a.prio || a.k - b.k);
  for (const l of order) decideShown(l);
  probe.labels = list.reduce((n, l) => n + (l.shown ? 1 : 0), 0);
}

// Adds a label {k, fa, text, kind} and draws it into those of `tiles` that
// it touches, unless a more important label is in its place.
export function insertLabel(l, tiles) {
  const list = labels.list;
  l.prio = PRIO[l.kind];
  layoutLabel(l);
  list.splice(lowerBound(l.y + 1), 0, l);
  decideShown(l);
  if (!l.shown) return;
  probe.labels++;
  for (const tile of tiles) {
    if (tile.m >= 0 && labelTouches(l, tile.m)) drawLabel(tile, l);
  }
  if (list.length > 6000) list.splice(0, list.length - 5000);
}

export function clearLabels() {
  labels.list = [];
  probe.labels = 0;
}

function labelTouches(l, m) {
  return l.y + l.h >= m * TILE && l.y - 4 * view.dpr < (m + 1) * TILE;
}

// Draws the shown labels that touch a freshly claimed tile.
export function drawLabelsInto(tile) {
  const list = labels.list;
  const dpr = view.dpr;
  const lo = tile.m * TILE - 40 * dpr;
  for (let i = lowerBound(lo); i < list.length && list[i].y - 4 * dpr < (tile.m + 1) * TILE; i++) {
    const l = list[i];
    if (l.shown && labelTouches(l, tile.m)) drawLabel(tile, l);
  }
}

function drawLabel(tile, l) {
  const dpr = view.dpr;
  const c = tile.tctx;
  const y = TILE - 1 - (l.y - tile.m * TILE); // baseline: the row of the label's time
  const top = y - l.h + 3 * dpr;
  c.font = labelFont(l.kind);
  c.textBaseline = 'alphabetic';
  if (l.kind === 'listen') {
    c.strokeStyle = '#35e3ff';
    c.lineWidth = 2 * dpr;
    c.beginPath();
    c.arc(l.xc, y, 5 * dpr, 0, 2 * Math.PI);
    c.stroke();
    c.fillStyle = 'rgba(0, 30, 40, 0.8)';
    c.fillRect(l.x0, top, l.w, l.h);
    c.fillStyle = '#35e3ff';
  } else if (l.kind === 'dx') {
    c.fillStyle = 'rgba(40, 24, 0, 0.85)';
    c.fillRect(l.x0, top, l.w, l.h);
    c.fillStyle = '#ffb020';
    c.fillRect(l.x0, top, 2 * dpr, l.h);
    c.fillStyle = '#ffd277';
  } else {
    c.fillStyle = l.kind === 'call' ? 'rgba(0, 0, 0, 0.72)' : 'rgba(0, 0, 0, 0.5)';
    c.fillRect(l.x0, top, l.w, l.h);
    c.fillStyle = l.kind === 'call' ? '#ffffff' : '#cdd8ea';
  }
  c.fillText(l.text, l.x0 + 3 * dpr, y - 1 * dpr);
}
