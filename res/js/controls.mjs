// The side panel's controls: DX and centre fields, bands and their memories,
// audio filter, decoder sensitivity, listening window, waterfall colours
// and the live receiver's own (sampling rate, I/Q swap, its window). Every
// one shows the latest cfg, also when another page changed it, except while
// the operator is typing in it; reflectCfg() brings them up to date.
import { $, finite, khz, parseNum } from './util.mjs';
import { server } from './server.mjs';
import { send } from './connection.mjs';
import { wf, setColours } from './waterfall.mjs';
import { load, save } from './store.mjs';
import { bandEdges } from './view.mjs';
import { setDx, setBand } from './dx.mjs';

const BAND_NAMES = ['160', '80', '40', '30', '20', '17', '15', '12', '10'];
const FILTERS = [100, 200, 300, 500, 1000, 2400];

export const ctl = {
  bandBtn: {},                   // band name → its button
  bwBtn: {},                     // filter width, Hz → its button
  snrDragging: false,            // the sensitivity slider is held
  snrSent: null,                 // {v, until}: the last sensitivity sent, while its echo may lag
};

export function initControls() {
  const bandsEl = $('bands');
  for (const name of BAND_NAMES) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = name;
    b.dataset.band = name;
    b.setAttribute('aria-pressed', 'false');
    b.addEventListener('click', () => setBand(name));
    bandsEl.appendChild(b);
    ctl.bandBtn[name] = b;
  }
  const bwSeg = $('bw-seg');
  for (const hz of FILTERS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = `${hz}`;
    b.title = `Filtro di ${hz} Hz`;
    b.addEventListener('click', () => send({ cmd: 'bw', hz }));
    bwSeg.appendChild(b);
    ctl.bwBtn[hz] = b;
  }

  $('dx-set').addEventListener('click', submitDx);
  $('lo-set').addEventListener('click', submitLo);
  $('up-set').addEventListener('click', submitUp);
  for (const [id, fn] of [['dx-in', submitDx], ['lo-in', submitLo], ['up-lo', submitUp], ['up-hi', submitUp]]) {
    const el = $(id);
    el.addEventListener('input', () => { el.classList.add('dirty'); clearTimeout(el.abandon); });
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') fn();
      if (e.key === 'Escape') { clean(el); el.blur(); reflectCfg(); }
    });
    el.addEventListener('blur', () => {
      clearTimeout(el.abandon);
      el.abandon = setTimeout(() => { if (!editing(el)) { clean(el); reflectCfg(); } }, 30000);
      setTimeout(reflectCfg, 0);
    });
  }
  $('save').addEventListener('click', () => send({ cmd: 'save' }));
  const snrIn = $('snr-in');
  snrIn.addEventListener('pointerdown', () => { ctl.snrDragging = true; });
  snrIn.addEventListener('input', () => { $('snr-val').textContent = Number(snrIn.value).toFixed(1); });
  snrIn.addEventListener('change', () => {
    ctl.snrDragging = false;
    const v = Number(snrIn.value);
    if (send({ cmd: 'snr', v })) ctl.snrSent = { v, until: performance.now() + 1500 };
  });
  $('rate').addEventListener('change', (e) => send({ cmd: 'rate', hz: Number(e.target.value) }));
  $('swap').addEventListener('change', (e) => send({ cmd: 'swap', on: e.target.checked }));
  $('gui').addEventListener('click', () => send({ cmd: 'gui' }));

  // the colours are this browser's own choice, kept across visits
  const floorIn = $('wf-floor'), spanIn = $('wf-span');
  const saved = load('colori', readColours, { fondo: 0, ampiezza: 255 });
  floorIn.value = String(saved.fondo);
  spanIn.value = String(saved.ampiezza);
  const apply = () => {
    const c = readColours({ fondo: Number(floorIn.value), ampiezza: Number(spanIn.value) });
    if (!c) return;
    save('colori', c);
    setColours(c.fondo, c.ampiezza);
  };
  wf.floor = saved.fondo;
  wf.span = saved.ampiezza;
  floorIn.addEventListener('input', apply);
  spanIn.addEventListener('input', apply);
}

// Waterfall colours as remembered: the floor (level drawn black) and the
// span of levels over the colour map, inside the sliders' ranges.
export function readColours(d) {
  if (!d || typeof d !== 'object') return undefined;
  const { fondo, ampiezza } = d;
  const ok = (v, a, b) => typeof v === 'number' && Number.isFinite(v) && v >= a && v <= b;
  return ok(fondo, 0, 150) && ok(ampiezza, 40, 255) ? { fondo, ampiezza } : undefined;
}

// A field the operator has typed in keeps the typed text, marked as not yet
// sent, until it is sent or abandoned (Escape, or 30 s away from it); moving
// from one field of a pair to the other must not wipe the first.
const editing = (el) => document.activeElement === el;
function setField(el, text) {
  if (editing(el) || el.classList.contains('dirty')) return;
  el.value = text;
  el.classList.remove('bad');
}
function clean(...els) { for (const el of els) { el.classList.remove('dirty', 'bad'); clearTimeout(el.abandon); } }

export function reflectCfg() {
  const c = server.cfg;
  $('version').textContent = c.version ? c.version : '';
  $('herodx').textContent = c.ready && finite(c.dx) ? khz(c.dx) : '—';
  document.title = c.ready && finite(c.dx) ? `Varnel · DX ${khz(c.dx)}` : 'Varnel';
  if (!c.ready) return;
  if (finite(c.dx)) setField($('dx-in'), khz(c.dx));
  if (finite(c.center)) setField($('lo-in'), khz(c.center, 1));
  const live = c.src === 'perseus' || c.src === 'soapy';
  $('lo-set').disabled = !live;
  $('lo-in').disabled = !live;
  $('lo-note').hidden = live;
  $('perseus').hidden = !live;
  if (live) {
    if (!editing($('rate')) && c.rate_sel != null) $('rate').value = String(c.rate_sel);
    $('swap').checked = !!c.swap;
  }
  const bands = c.bands && typeof c.bands === 'object' ? c.bands : {};
  // a recording cannot be retuned: a band whose DX lies outside the
  // received span would put the DX where nothing is received
  const [lo, hi] = bandEdges();
  const outside = (mem) => !live && server.geo && mem && finite(Number(mem.dx)) && !(Number(mem.dx) > lo && Number(mem.dx) < hi);
  for (const name of BAND_NAMES) {
    const b = ctl.bandBtn[name];
    const mem = bands[name];
    const cur = c.band === name;
    b.classList.toggle('cur', cur);
    b.setAttribute('aria-pressed', cur ? 'true' : 'false');
    const stored = mem && mem.pred !== true;
    b.classList.toggle('mem', !!stored);
    const out = !!outside(mem);
    b.classList.toggle('out', out);
    b.title = (out ? 'Fuori dallo spettro ricevuto in riproduzione · ' : '') +
      (mem && finite(Number(mem.dx)) && finite(Number(mem.centro))
        ? `${stored ? 'Memoria' : 'Predefinita'}: centro ${khz(Number(mem.centro), 1)} · DX ${khz(Number(mem.dx))} kHz`
        : `Banda dei ${name} m`);
  }
  $('save').title = c.band ? `Memorizza centro e DX nella banda dei ${c.band} m` : 'Frequenza fuori dalle bande radioamatoriali';
  const bw = finite(c.bw_rx) ? c.bw_rx : null;
  for (const hz of FILTERS) ctl.bwBtn[hz].classList.toggle('cur', bw === hz);
  $('bw-val').textContent = bw !== null ? `${Math.round(bw)} Hz` : '';
  if (finite(c.snr)) {
    // while the operator steps the slider, the echoes of the earlier steps
    // must not pull it back
    const sent = ctl.snrSent;
    const settling = sent && performance.now() < sent.until && c.snr !== sent.v;
    if (!ctl.snrDragging && !settling) $('snr-in').value = String(c.snr);
    $('snr-val').textContent = c.snr.toFixed(1);
  }
  if (Array.isArray(c.up) && finite(c.up[0]) && finite(c.up[1])) {
    setField($('up-lo'), String(c.up[0]));
    setField($('up-hi'), String(c.up[1]));
  }
}

function submitDx() {
  const el = $('dx-in');
  const k = parseNum(el.value);
  if (!(k > 0 && k < 1e7)) { el.classList.add('bad'); return; }
  if (setDx(k * 1000)) { clean(el); el.blur(); }
}
function submitLo() {
  const el = $('lo-in');
  const k = parseNum(el.value);
  if (!(k > 0 && k < 1e7)) { el.classList.add('bad'); return; }
  if (send({ cmd: 'lo', hz: Math.round(k * 1000) })) { clean(el); el.blur(); }
}
function submitUp() {
  const lo = $('up-lo'), hi = $('up-hi');
  const a = parseNum(lo.value), b = parseNum(hi.value);
  const okA = a >= 0 && a <= 100, okB = b >= 0 && b <= 100;
  lo.classList.toggle('bad', !okA);
  hi.classList.toggle('bad', !okB || a === b);
  if (!okA || !okB || a === b) return;
  if (send({ cmd: 'up', lo: Math.min(a, b), hi: Math.max(a, b) })) { clean(lo, hi); lo.blur(); hi.blur(); }
}
