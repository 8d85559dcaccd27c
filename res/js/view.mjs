// Which frequencies are on screen and the sizes they are drawn at. The
// waterfall, its labels, the overlay and the gestures all turn hertz into
// pixels and back here.
import { server } from './server.mjs';

export const view = {
  lo: 0, hi: 1,                  // absolute Hz at the left and right edge
  wcss: 1, hcss: 1,              // the waterfall box in CSS pixels
  dpr: 1, wdev: 1, hdev: 1,      // device pixel ratio, the box in device pixels
  dragging: false,               // a drag or pinch is under way: full redraws wait for its end
  rpp: 1,                        // waterfall rows merged into one device-pixel line (the speed)
};

// Rows are drawn `rpp` to a device-pixel line, into horizontal tiles of
// TILE lines (the waterfall's tiles, which the labels are written on too).
export const TILE = 128;
export const lineOf = (k) => Math.floor(k / view.rpp);

// Speeds on offer, in rows per device-pixel line. One row per line shows
// 7 s on a 700-pixel waterfall, while a DX's overs come 12–17 s apart; the
// default is the slowest that shows a whole QSO cycle (DEFAULT_S), as long
// as the rows kept (maxRows) fill the height.
export const SPEEDS = [1, 2, 4, 8];
export const DEFAULT_S = { desktop: 30, phone: 20 };
export const speedsFor = (hdev, maxRows) => SPEEDS.filter((s) => s === 1 || hdev * s <= maxRows);
export function defaultSpeed(hdev, wcss, rowdt, maxRows) {
  const want = wcss < 700 ? DEFAULT_S.phone : DEFAULT_S.desktop;
  const offered = speedsFor(hdev, maxRows);
  return offered.find((s) => hdev * s * rowdt >= want) || offered[offered.length - 1];
}

// Seconds between the marks of the time scale: the shortest of a few round
// steps that leaves at least 45 CSS pixels between marks.
export function timeStep(cssPxPerS) {
  for (const s of [1, 2, 5, 10, 15, 30, 60]) if (s * cssPxPerS >= 45) return s;
  return 120;
}

// Takes the sizes of the waterfall box.
export function measure(box) {
  const r = box.getBoundingClientRect();
  view.dpr = Math.max(1, Math.min(3, window.devicePixelRatio || 1));
  view.wcss = Math.max(1, r.width);
  view.hcss = Math.max(1, r.height);
  view.wdev = Math.max(1, Math.round(view.wcss * view.dpr));
  view.hdev = Math.max(1, Math.round(view.hcss * view.dpr));
}

export function bandEdges() {
  const geo = server.geo;
  if (!geo) return [0, 1];
  return [geo.edge0, geo.edge0 + geo.nbins * geo.bw];
}
export function freqToX(f) { return ((f - view.lo) / (view.hi - view.lo)) * view.wdev; }        // device px
export function xToFreq(xcss) { return view.lo + ((xcss * view.dpr + 0.5) / view.wdev) * (view.hi - view.lo); }
