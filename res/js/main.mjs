// The page's start: joins the sections, carries each server message to the
// sections it changes (cfg, status, rows, audio, ev, rig), forgets everything
// received when a new picture starts, and starts drawing, listening and
// connecting.
import { $, finite, isCall, khz, probe } from './util.mjs';
import { server } from './server.mjs';
import { view, measure, bandEdges } from './view.mjs';
import { paintWith, redraw } from './frame.mjs';
import { takeWord, takeListen, trimEvents, clearEvents } from './events.mjs';
import { clearLabels } from './labels.mjs';
import {
  wf, initWaterfall, buildLut, makeTiles, fullRender, newRing, clearRows, takeRows, showWfMsg, startPast,
  addLabel, setView, openView, shownRow, displayDelay,
} from './waterfall.mjs';
import { ovl, initOverlay, sizeOverlay, drawOverlay } from './overlay.mjs';
import { initPanels, setStatus, renderListenPanels, renderDxText } from './panels.mjs';
import { startConnection, connected, send } from './connection.mjs';
import { initControls, reflectCfg } from './controls.mjs';
import { initGestures } from './gestures.mjs';
import { initAudio, takeAudio, setAudioRate, setAudioDelay, resetAudio, setAudioStalled } from './audio.mjs';
import { live, checkLive } from './live.mjs';
import { initRig, takeRig, clearRig } from './rig.mjs';
import { initSpeed, refreshSpeed } from './speed.mjs';
import { initDx } from './dx.mjs';
import { initKeys } from './keys.mjs';
import { takePile, clearPile } from './pile.mjs';

// Forgets every row, word and mark: a new connection (its welcome brings the
// histories again), a new engine or retune, a jump of the stream time.
function resetData() {
  clearRows();
  clearEvents();
  clearPile();
  clearLabels();
  redraw('panels', 'dxText', 'overlay');
}

function onCfg(m) {
  probe.cfg = m;
  if (typeof m.status === 'string') setStatus(m.status);
  if (m.ready !== true) {
    server.cfg = { ready: false, status: m.status };
    server.geo = null;
    resetData();
    showWfMsg(true);
    reflectCfg();
    return;
  }
  const ok = finite(m.fs) && finite(m.center) && Number.isInteger(m.nbins) && m.nbins > 0 && m.nbins <= 65536 &&
             finite(m.bw) && m.bw > 0 && finite(m.f0) && finite(m.rowdt) && m.rowdt > 0;
  if (!ok) return; // not a picture we can draw; keep the last good one
  const prev = server.cfg;
  const geo = server.geo;
  server.cfg = m;
  const changed = !geo || prev.fs !== m.fs || prev.center !== m.center || geo.nbins !== m.nbins ||
                  geo.bw !== m.bw || geo.f0 !== m.f0 || geo.rowdt !== m.rowdt;
  if (changed) {
    // a new engine or a retune: the server has emptied its histories
    const oldView = geo ? { lo: view.lo, hi: view.hi } : null;
    server.geo = { nbins: m.nbins, bw: m.bw, f0: m.f0, rowdt: m.rowdt, center: m.center,
                   edge0: m.center + m.f0 - m.bw / 2 };
    newRing(m.nbins);
    resetData();
    const [a, b] = bandEdges();
    if (oldView && oldView.lo >= a && oldView.hi <= b) setView(oldView.lo, oldView.hi);
    else openView(m);
    fullRender();
  }
  if (ovl.pendingDx && m.dx === ovl.pendingDx.hz) ovl.pendingDx = null;
  setAudioRate(m.arate);
  showWfMsg(wf.kMax < 0);
  redraw('overlay', 'panels');
  reflectCfg();
}

function onEv(m) {
  const geo = server.geo;
  if (!welcome.evSeen) {
    // the first ev of a connection is its history: the welcome is done
    welcome.evSeen = true;
    startPast((prima) => send({ cmd: 'storia', prima }));
  }
  let dxDirty = false;
  const ws = Array.isArray(m.words) ? m.words : [];
  const ls = Array.isArray(m.listen) ? m.listen : [];
  for (const w of ws) {
    const rec = takeWord(w);
    if (!rec) continue;
    if (rec.dx) dxDirty = true;
    if (geo) addLabel({ k: Math.round(rec.t / geo.rowdt), fa: rec.fa, text: rec.w,
                        kind: rec.dx ? 'dx' : isCall(rec.w) ? 'call' : 'word' });
  }
  for (const l of ls) {
    const rec = takeListen(l);
    if (!rec) continue;
    if (geo) addLabel({ k: Math.round(rec.t / geo.rowdt), fa: rec.fa, text: khz(rec.fa), kind: 'listen' });
    redraw('panels', 'overlay');
  }
  trimEvents();
  if (dxDirty) redraw('dxText');
}

function onMessage(d) {
  if (typeof d === 'string') {
    let m;
    try { m = JSON.parse(d); } catch { return; }
    if (!m || typeof m !== 'object') return;
    if (m.type === 'cfg') onCfg(m);
    else if (m.type === 'status') { if (typeof m.text === 'string') setStatus(m.text); }
    else if (m.type === 'ev') onEv(m);
    else if (m.type === 'rig') takeRig(m, () => redraw('panels', 'overlay'));
    else if (m.type === 'pile') { if (takePile(m)) redraw('panels', 'overlay'); }
    return;
  }
  if (!(d instanceof ArrayBuffer) || d.byteLength < 1) return;
  const kind = new Uint8Array(d, 0, 1)[0];
  if (kind === 1) takeRows(d, resetData);
  else if (kind === 2) takeAudio(d);
}

// The history the page asks for when it connects: only the newest 2 s of
// rows before the words and marks; the older rows it asks for afterwards,
// piece by piece (startPast). At 250 kHz the whole history is 12 MB,
// seconds on a home Wi-Fi; so the present picture, the words and the
// listen marks come first and the past fills in under them.
const FIRST_ROWS = 200;
const welcome = { evSeen: false }; // the history ev of this connection has come

function resize() {
  measure($('wfbox'));
  sizeOverlay();
  makeTiles();
  refreshSpeed();
  if (server.geo) setView(view.lo, view.hi);
  fullRender();
  redraw('overlay', 'panels');
}

function start() {
  probe.view = () => ({ lo: view.lo, hi: view.hi, kShown: shownRow(performance.now()), wdev: view.wdev, hdev: view.hdev,
                        dpr: view.dpr, rpp: view.rpp, delay: displayDelay(), gap: wf.clock.gap, jit: wf.clock.jit });
  Object.defineProperty(probe, 'tMax', { get: () => wf.tMax, enumerable: true });
  window.varnelTest = probe;

  initWaterfall();
  paintWith({ overlay: drawOverlay, dxText: renderDxText, panels: renderListenPanels });
  // ages ("12 s fa") every second, the fading line of the latest listen mark
  // every five
  let ticks = 0;
  setInterval(() => {
    if (++ticks % 5) redraw('panels'); else redraw('panels', 'overlay');
    setAudioDelay(displayDelay());
  }, 1000);
  initOverlay();
  initPanels();
  initControls();
  initGestures();
  initAudio();
  initRig();
  initSpeed();
  initDx();
  initKeys();
  let resizeTimer = 0;
  new ResizeObserver(() => { clearTimeout(resizeTimer); resizeTimer = setTimeout(resize, 80); }).observe($('wfbox'));

  buildLut();
  resize();
  reflectCfg();
  const flowing = () => server.cfg.ready && wf.kMax >= 0;
  live.onChange = (state) => { setAudioStalled(state !== 'live'); redraw('panels'); };
  const look = () => checkLive(connected(), flowing());
  setInterval(look, 500);
  startConnection({
    open() { welcome.evSeen = false; resetData(); resetAudio(); clearRig(); look(); },
    closed: look,
    message: onMessage,
    flowing,
    protocols: [`varnel.storia.${FIRST_ROWS}.${FIRST_ROWS}`],
  });
}

start();
