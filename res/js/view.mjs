// Which frequencies are on screen and the sizes they are drawn at. The
// waterfall, its labels, the overlay and the gestures all turn hertz into
// pixels and back here.
import { server } from './server.mjs';

export const view = {
  lo: 0, hi: 1,                  // absolute Hz at the left and right edge
  wcss: 1, hcss: 1,              // the waterfall box in CSS pixels
  dpr: 1, wdev: 1, hdev: 1,      // device pixel ratio, the box in device pixels
  dragging: false,               // a drag or pinch is under way: full redraws wait for its end
};

// Rows are drawn one per device pixel into horizontal tiles of TILE rows
// (the waterfall's tiles, which the labels are written on too).
export const TILE = 128;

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
