// How the operator moves the view and sets the DX on the waterfall: the zoom
// buttons, and the gestures on it. Setting the DX takes a deliberate gesture:
// double click with a mouse, a long press (0.6 s, finger still) on touch.
// Dragging pans, the wheel and a pinch zoom.
import { $, clamp, finite, khz, upText } from './util.mjs';
import { server } from './server.mjs';
import { view, bandEdges, xToFreq, lineOf } from './view.mjs';
import { redraw } from './frame.mjs';
import { wf, R, fullRender, setView, viewDx, zoomAt, shownRow } from './waterfall.mjs';
import { labelsNear } from './labels.mjs';
import { ovl } from './overlay.mjs';
import { setDx } from './dx.mjs';
import { openRigMenu } from './rig.mjs';

export const gesture = {
  box: null,                     // #wfbox
  pointers: new Map(),           // pointerId → {x, y, x0, y0}
  start: null,                   // {lo, hi, pts}: the view and pointers when the gesture (re)started
  press: 0,                      // timer of a long press
  lastType: 'mouse',             // pointerType of the last pointerdown
  moved: false,                  // a pointer has moved past the tap tolerance
  downAt: 0,                     // performance.now() of the last pointerdown
  peekTimer: 0,                  // hides a tap's list of labels
};

export function initGestures() {
  $('zoom-in').addEventListener('click', () => zoomAt((view.lo + view.hi) / 2, 0.5));
  $('zoom-out').addEventListener('click', () => zoomAt((view.lo + view.hi) / 2, 2));
  $('zoom-all').addEventListener('click', () => { const [a, b] = bandEdges(); setView(a, b); });
  $('zoom-dx').addEventListener('click', () => { if (server.cfg.ready && finite(server.cfg.dx)) viewDx(server.cfg); });

  const box = gesture.box = $('wfbox');
  box.addEventListener('pointerdown', pointerDown);
  box.addEventListener('pointermove', pointerMove);
  box.addEventListener('pointerup', endPointer);
  box.addEventListener('pointercancel', endPointer);
  box.addEventListener('pointerleave', (e) => {
    if (e.pointerType === 'mouse') { ovl.hover = null; $('cursor').hidden = true; $('peek').hidden = true; redraw('overlay'); }
  });
  box.addEventListener('dblclick', (e) => { if (gesture.lastType === 'mouse') setDxAt(e); });
  box.addEventListener('contextmenu', (e) => {
    if (gesture.lastType !== 'mouse') e.preventDefault();
    else if (server.rig && server.cfg.ready) { e.preventDefault(); rigMenuAt(e); }
  });
  box.addEventListener('wheel', wheel, { passive: false });
}

function pointerFreq(e) {
  const r = gesture.box.getBoundingClientRect();
  return xToFreq(e.clientX - r.left);
}

// Snaps to the strongest keyed trace within a few pixels of the gesture,
// looking at the last 1.5 s of rows: a DX trace is a single bin wide and
// hard to hit with a finger when the whole band is on screen.
function snapFreq(f) {
  const geo = server.geo;
  const { ring, ringK, kMax } = wf;
  if (!geo || kMax < 0) return f;
  const radiusHz = Math.max(((view.hi - view.lo) / view.wcss) * 6, 1.5 * geo.bw);
  const j0 = Math.max(0, Math.floor((f - radiusHz - geo.edge0) / geo.bw));
  const j1 = Math.min(geo.nbins - 1, Math.floor((f + radiusHz - geo.edge0) / geo.bw));
  let best = -1, bestScore = 0, n = 0;
  const rows = [];
  for (let k = kMax; k > kMax - 150 && k >= 0; k--) if (ringK[k % R] === k) rows.push((k % R) * geo.nbins);
  n = rows.length;
  if (!n) return f;
  for (let j = j0; j <= j1; j++) {
    let s = 0;
    for (const base of rows) s += ring[base + j];
    if (s > bestScore) { bestScore = s; best = j; }
  }
  if (best < 0 || bestScore / n < 40) return f;
  return geo.center + geo.f0 + best * geo.bw;
}

function setDxAt(e) {
  if (!server.cfg.ready) return;
  const hz = Math.round(snapFreq(pointerFreq(e)) * 10) / 10;
  if (setDx(hz)) {
    ovl.pendingDx = { hz, until: performance.now() + 3000 };
    redraw('overlay');
    if (navigator.vibrate) try { navigator.vibrate(30); } catch {}
  }
}

// With a transceiver, a long press or a right click offers "TX qui" beside
// "DX qui" at the snapped frequency.
function rigMenuAt(e) {
  const r = gesture.box.getBoundingClientRect();
  const hz = Math.round(snapFreq(pointerFreq(e)) * 10) / 10;
  openRigMenu(e.clientX - r.left, e.clientY - r.top, hz, () => setDxAt(e));
}

// Lists the labels (shown or left out for lack of room) whose point lies
// near the pointer: the way to read what a crowded waterfall could not show.
// Returns whether any are listed.
function peekAt(e) {
  const el = $('peek');
  const r = gesture.box.getBoundingClientRect();
  const x = e.clientX - r.left, y = e.clientY - r.top;
  const near = server.geo ? labelsNear(x * view.dpr, lineOf(shownRow(performance.now())) - Math.round(y * view.dpr), 14 * view.dpr) : [];
  if (!near.length) { el.hidden = true; return false; }
  el.textContent = '';
  for (const l of near.slice(0, 8)) {
    const d = document.createElement('div');
    d.className = l.kind;
    d.textContent = `${l.text} · ${khz(l.fa)}`;
    el.appendChild(d);
  }
  el.hidden = false;
  el.style.left = `${clamp(x + 14, 0, Math.max(0, r.width - el.offsetWidth))}px`;
  el.style.top = `${clamp(y + 14, 0, Math.max(0, r.height - el.offsetHeight))}px`;
  return true;
}

function pointerDown(e) {
  gesture.lastType = e.pointerType;
  gesture.downAt = performance.now();
  if (e.pointerType === 'mouse' && e.button !== 0) return;
  try { gesture.box.setPointerCapture(e.pointerId); } catch {}
  gesture.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY, x0: e.clientX, y0: e.clientY });
  gesture.start = { lo: view.lo, hi: view.hi, pts: new Map([...gesture.pointers].map(([k, v]) => [k, { ...v }])) };
  gesture.moved = false;
  clearTimeout(gesture.press);
  if (e.pointerType !== 'mouse' && gesture.pointers.size === 1) {
    const ev = { clientX: e.clientX, clientY: e.clientY };
    gesture.press = setTimeout(() => {
      if (gesture.moved || gesture.pointers.size !== 1) return;
      if (server.rig && server.cfg.ready) rigMenuAt(ev);
      else setDxAt(ev);
    }, 600);
  }
}

function pointerMove(e) {
  const cfg = server.cfg;
  const r = gesture.box.getBoundingClientRect();
  if (e.pointerType === 'mouse') {
    const hover = ovl.hover = e.clientX - r.left;
    const cur = $('cursor');
    if (server.geo && cfg.ready) {
      cur.hidden = false;
      cur.textContent = `${khz(xToFreq(hover))} kHz` + (finite(cfg.dx) ? ` · ${upText(xToFreq(hover), cfg.dx)}` : '');
      cur.style.left = `${clamp(hover + 12, 0, r.width - 190)}px`;
      if (!gesture.pointers.size) peekAt(e);
    }
    redraw('overlay');
  }
  const p = gesture.pointers.get(e.pointerId);
  if (!p) return;
  p.x = e.clientX; p.y = e.clientY;
  if (Math.hypot(p.x - p.x0, p.y - p.y0) > 8) gesture.moved = true;
  if (!gesture.moved) return;
  clearTimeout(gesture.press);
  view.dragging = true;
  const st = gesture.start;
  const span0 = st.hi - st.lo;
  const pts = [...gesture.pointers.entries()];
  if (pts.length >= 2) {
    // pinch: the frequency under the first touch midpoint stays under the new midpoint
    const [[ia, a], [ib, b]] = pts;
    const a0 = st.pts.get(ia), b0 = st.pts.get(ib);
    if (!a0 || !b0) return;
    const d0 = Math.max(20, Math.abs(a0.x0 - b0.x0)), d1 = Math.max(20, Math.abs(a.x - b.x));
    const span = span0 * (d0 / d1);
    const m0 = ((a0.x0 + b0.x0) / 2 - r.left) / r.width, m1 = ((a.x + b.x) / 2 - r.left) / r.width;
    const f = st.lo + m0 * span0;
    setView(f - m1 * span, f - m1 * span + span);
  } else {
    const dxPx = p.x - p.x0;
    const df = (-dxPx / r.width) * span0;
    setView(st.lo + df, st.hi + df);
  }
}

function endPointer(e) {
  clearTimeout(gesture.press);
  // a short still tap of a finger lists the labels at that spot for a while
  if (e.type === 'pointerup' && e.pointerType !== 'mouse' && !gesture.moved && gesture.pointers.size === 1 &&
      performance.now() - gesture.downAt < 500) {
    clearTimeout(gesture.peekTimer);
    if (peekAt(e)) gesture.peekTimer = setTimeout(() => { $('peek').hidden = true; }, 4000);
  }
  gesture.pointers.delete(e.pointerId);
  if (gesture.pointers.size) {
    gesture.start = { lo: view.lo, hi: view.hi, pts: new Map([...gesture.pointers].map(([k, v]) => [k, { ...v, x0: v.x, y0: v.y }])) };
    for (const v of gesture.pointers.values()) { v.x0 = v.x; v.y0 = v.y; }
    return;
  }
  if (view.dragging) {
    view.dragging = false;
    if (wf.renderPending) fullRender();
  }
}

function wheel(e) {
  if (!server.geo) return;
  e.preventDefault();
  const r = gesture.box.getBoundingClientRect();
  const f = xToFreq(e.clientX - r.left);
  if (Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
    const df = (e.deltaX / r.width) * (view.hi - view.lo);
    setView(view.lo + df, view.hi + df);
  } else {
    const unit = e.deltaMode === 1 ? 30 : e.deltaMode === 2 ? 300 : 1;
    zoomAt(f, Math.exp(clamp(e.deltaY * unit, -300, 300) * 0.0015));
  }
}
