// The overlay over the waterfall (DX and its filter, the listening window,
// where to call next, the latest listen mark, the radio's TX in split, a DX set by a gesture and not yet confirmed, the
// pointer's line) and the kHz axis above it. Both are redrawn whole on a
// frame that asks for 'overlay'.
import { $, clamp, finite } from './util.mjs';
import { server } from './server.mjs';
import { view, freqToX, timeStep } from './view.mjs';
import { events } from './events.mjs';
import { wf } from './waterfall.mjs';
import { pile, latestListenItem } from './pile.mjs';

export const ovl = {
  canvas: null, ctx: null,       // #ovl, over the waterfall
  axis: null, actx: null,        // #axis
  pendingDx: null,               // {hz, until}: sent by a gesture, not yet confirmed
  hover: null,                   // css x of the pointer over the waterfall
};

export function initOverlay() {
  ovl.canvas = $('ovl');
  ovl.ctx = ovl.canvas.getContext('2d');
  ovl.axis = $('axis');
  ovl.actx = ovl.axis.getContext('2d');
}

// Sizes both canvases after the waterfall box was measured.
export function sizeOverlay() {
  ovl.canvas.width = view.wdev;
  ovl.canvas.height = view.hdev;
  const ar = ovl.axis.getBoundingClientRect();
  ovl.axis.width = Math.max(1, Math.round(ar.width * view.dpr));
  ovl.axis.height = Math.max(1, Math.round(ar.height * view.dpr));
}

export function drawOverlay() {
  const octx = ovl.ctx;
  const { dpr } = view;
  const cfg = server.cfg;
  const W = ovl.canvas.width, H = ovl.canvas.height;
  octx.clearRect(0, 0, W, H);
  drawAxis();
  if (!server.geo || !cfg.ready) return;
  drawTimeScale();
  const X = (f) => freqToX(f);
  const dx = cfg.dx;
  if (finite(dx) && Array.isArray(cfg.up)) {
    const a = X(dx + cfg.up[0] * 1000), b = X(dx + cfg.up[1] * 1000);
    octx.fillStyle = 'rgba(70, 220, 130, 0.07)';
    octx.fillRect(a, 0, b - a, H);
    octx.strokeStyle = 'rgba(70, 220, 130, 0.55)';
    octx.lineWidth = dpr;
    octx.setLineDash([6 * dpr, 6 * dpr]);
    for (const x of [a, b]) { octx.beginPath(); octx.moveTo(x, 0); octx.lineTo(x, H); octx.stroke(); }
    octx.setLineDash([]);
  }
  if (finite(dx)) {
    const half = (finite(cfg.bw_rx) ? clamp(cfg.bw_rx, 50, 3000) : 500) / 2;
    const a = X(dx - half), b = X(dx + half);
    // the pass band is shaded and edged; the DX's own trace stays uncovered
    // (a line on it would hide the very signal the operator is watching)
    octx.fillStyle = 'rgba(255, 176, 32, 0.10)';
    octx.fillRect(a, 0, Math.max(b - a, dpr), H);
    octx.strokeStyle = 'rgba(255, 176, 32, 0.75)';
    octx.lineWidth = dpr;
    if (b - a > 6 * dpr) {
      for (const x of [a, b]) { octx.beginPath(); octx.moveTo(x, 0); octx.lineTo(x, H); octx.stroke(); }
    }
    const x = X(dx);
    octx.lineWidth = 2 * dpr;
    octx.beginPath(); octx.moveTo(x, 0); octx.lineTo(x, 14 * dpr); octx.stroke();
    octx.beginPath(); octx.moveTo(x, H - 14 * dpr); octx.lineTo(x, H); octx.stroke();
  }
  const next = pile.next;
  if (next) {
    // where to call next: a band of its own colour, edged top and bottom
    // only, so that the traces inside it stay in sight
    const a = X(next.lo), b = Math.max(X(next.hi), a + 2 * dpr);
    octx.fillStyle = 'rgba(255, 92, 214, 0.13)';
    octx.fillRect(a, 0, b - a, H);
    octx.fillStyle = 'rgba(255, 92, 214, 0.85)';
    octx.fillRect(a, 0, b - a, 3 * dpr);
    octx.fillRect(a, H - 3 * dpr, b - a, 3 * dpr);
  }
  const ll = latestListenItem(events.listens);
  if (ll) {
    const age = Math.max(0, wf.tMax - ll.t);
    const alpha = clamp(1 - age / 90, 0.25, 0.9);
    octx.strokeStyle = `rgba(53, 227, 255, ${alpha})`;
    octx.lineWidth = 1.5 * dpr;
    octx.setLineDash([3 * dpr, 4 * dpr]);
    const x = X(ll.fa);
    octx.beginPath(); octx.moveTo(x, 0); octx.lineTo(x, H); octx.stroke();
    octx.setLineDash([]);
  }
  const tx = txShown();
  if (tx !== null) {
    // the radio's TX in split: a solid line of its own colour, labelled
    const x = Math.round(X(tx)) + 0.5;
    octx.strokeStyle = 'rgba(255, 70, 70, 0.9)';
    octx.lineWidth = 1.5 * dpr;
    octx.beginPath(); octx.moveTo(x, 18 * dpr); octx.lineTo(x, H); octx.stroke();
    octx.font = `bold ${Math.round(11 * dpr)}px system-ui, "DejaVu Sans", sans-serif`;
    octx.textAlign = 'center';
    octx.textBaseline = 'top';
    const w = octx.measureText('TX').width + 8 * dpr;
    octx.fillStyle = 'rgba(255, 70, 70, 0.9)';
    octx.fillRect(x - w / 2, 2 * dpr, w, 15 * dpr);
    octx.fillStyle = '#ffffff';
    octx.fillText('TX', x, 4 * dpr);
  }
  const pendingDx = ovl.pendingDx;
  if (pendingDx && performance.now() < pendingDx.until) {
    octx.strokeStyle = '#ffffff';
    octx.lineWidth = 1.5 * dpr;
    octx.setLineDash([8 * dpr, 4 * dpr]);
    const x = X(pendingDx.hz);
    octx.beginPath(); octx.moveTo(x, 0); octx.lineTo(x, H); octx.stroke();
    octx.setLineDash([]);
  }
  if (ovl.hover !== null && !view.dragging) {
    octx.strokeStyle = 'rgba(255, 255, 255, 0.28)';
    octx.lineWidth = dpr;
    const x = Math.round(ovl.hover * dpr) + 0.5;
    octx.beginPath(); octx.moveTo(x, 0); octx.lineTo(x, H); octx.stroke();
  }
}

// The time scale down the left edge: seconds before the top row, which is
// the newest on screen, at the present speed.
function drawTimeScale() {
  const octx = ovl.ctx;
  const { dpr, rpp, hdev } = view;
  const pxPerS = 1 / (server.geo.rowdt * rpp);     // device px
  const step = timeStep(pxPerS / dpr);
  octx.font = `${Math.round(11 * dpr)}px system-ui, "DejaVu Sans", sans-serif`;
  octx.textBaseline = 'middle';
  octx.textAlign = 'left';
  for (let sec = step; sec * pxPerS < hdev - 6 * dpr; sec += step) {
    const y = Math.round(sec * pxPerS) + 0.5;
    const text = `${sec} s`;
    const w = octx.measureText(text).width;
    octx.fillStyle = 'rgba(5, 10, 20, 0.7)';
    octx.fillRect(0, y - 8 * dpr, w + 12 * dpr, 16 * dpr);
    octx.strokeStyle = 'rgba(185, 199, 220, 0.8)';
    octx.lineWidth = dpr;
    octx.beginPath(); octx.moveTo(0, y); octx.lineTo(5 * dpr, y); octx.stroke();
    octx.fillStyle = '#b9c7dc';
    octx.fillText(text, 7 * dpr, y);
  }
}

// The radio's TX frequency while it transmits split, else null.
export function txShown() {
  const r = server.rig;
  return r && r.connected && r.split && finite(r.tx) ? r.tx : null;
}

function niceStep(raw) {
  for (const s of [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200]) if (s >= raw) return s;
  return 500;
}

function drawAxis() {
  const actx = ovl.actx;
  const { dpr } = view;
  const cfg = server.cfg;
  const W = ovl.axis.width, H = ovl.axis.height;
  actx.clearRect(0, 0, W, H);
  if (!server.geo || !cfg.ready) return;
  const spanK = (view.hi - view.lo) / 1000;
  const step = niceStep((spanK / view.wcss) * 95);
  const dec = step < 0.1 ? 2 : step < 1 ? 1 : 0;
  actx.font = `${Math.round(12 * dpr)}px system-ui, "DejaVu Sans", sans-serif`;
  actx.textAlign = 'center';
  actx.textBaseline = 'top';
  actx.fillStyle = '#b9c7dc';
  actx.strokeStyle = '#4a6088';
  actx.lineWidth = dpr;
  const first = Math.ceil(view.lo / 1000 / (step / 2)) * (step / 2);
  for (let i = 0; ; i++) {
    const fk = first + i * (step / 2);
    if (fk * 1000 > view.hi) break;
    const x = Math.round(freqToX(fk * 1000)) + 0.5;
    const major = Math.abs(fk / step - Math.round(fk / step)) < 1e-6;
    actx.beginPath();
    actx.moveTo(x, H);
    actx.lineTo(x, H - (major ? 8 : 4) * dpr);
    actx.stroke();
    if (major) actx.fillText(fk.toFixed(dec), x, 3 * dpr);
  }
  const tri = (f, colour) => {
    const x = freqToX(f);
    actx.fillStyle = colour;
    actx.beginPath();
    actx.moveTo(x - 6 * dpr, H - 9 * dpr); actx.lineTo(x + 6 * dpr, H - 9 * dpr); actx.lineTo(x, H);
    actx.fill();
  };
  if (finite(cfg.dx) && Array.isArray(cfg.up)) {
    const a = freqToX(cfg.dx + cfg.up[0] * 1000), b = freqToX(cfg.dx + cfg.up[1] * 1000);
    actx.fillStyle = 'rgba(70, 220, 130, 0.8)';
    actx.fillRect(a, H - 3 * dpr, b - a, 3 * dpr);
  }
  if (pile.next) {
    const a = freqToX(pile.next.lo), b = freqToX(pile.next.hi);
    actx.fillStyle = 'rgba(255, 92, 214, 0.9)';
    actx.fillRect(a, H - 6 * dpr, Math.max(b - a, 2 * dpr), 3 * dpr);
  }
  const ll = latestListenItem(events.listens);
  if (ll) tri(ll.fa, '#35e3ff');
  const tx = txShown();
  if (tx !== null) tri(tx, '#ff4646');
  if (finite(cfg.dx)) tri(cfg.dx, '#ffb020');
}
