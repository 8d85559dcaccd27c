// The station transceiver, when Varnel drives one through rigctld (the
// server's rig message): its state in the header, "Segui la radio", and
// "TX qui" on the listen marks and in a small menu on the waterfall (right
// click, or long press on touch). With no rig message nothing of it shows.
import { $, finite, khz } from './util.mjs';
import { server } from './server.mjs';
import { send } from './connection.mjs';

// The rig message checked: what the page uses of it, or null.
export function readRig(m) {
  if (!m || m.type !== 'rig' || typeof m.connected !== 'boolean' || typeof m.split !== 'boolean' ||
      typeof m.segui !== 'boolean') return null;
  const hz = (v) => (finite(v) && v > 0 ? v : null);
  return {
    addr: typeof m.addr === 'string' ? m.addr : '',
    connected: m.connected, rx: hz(m.rx), tx: hz(m.tx), split: m.split, segui: m.segui,
    error: typeof m.error === 'string' ? m.error : '',
  };
}

// The header's line for a checked state.
export function rigLine(s) {
  if (!s.connected) return s.error ? `Radio non collegata: ${s.error}` : 'Radio non collegata';
  const rx = `RX ${s.rx !== null ? khz(s.rx) : '—'}`;
  if (!s.split) return `${rx} · split spento`;
  return `${rx} · TX ${s.tx !== null ? khz(s.tx) : '—'} · split`;
}

// The command that puts the TX on hz (the radio takes whole hertz).
export function txCommand(hz) { return { cmd: 'tx', f: Math.round(hz) }; }

export function txAt(hz) {
  if (finite(hz)) send(txCommand(hz));
}

export function takeRig(m, onChange) {
  const s = readRig(m);
  if (!s) return;
  server.rig = s;
  showRig();
  onChange();
}

// Forgets the rig (a new connection: its welcome says again whether there is one).
export function clearRig() {
  server.rig = null;
  showRig();
  closeRigMenu();
}

function showRig() {
  const s = server.rig;
  const box = $('rig');
  box.hidden = !s;
  if (!s) return;
  const t = $('rigtext');
  t.textContent = rigLine(s);
  t.title = s.addr ? `rigctld su ${s.addr}` : '';
  box.classList.toggle('off', !s.connected);
  $('segui').checked = s.segui;
}

export function initRig() {
  $('segui').addEventListener('change', (e) => {
    if (!send({ cmd: 'segui', on: e.target.checked })) e.target.checked = !e.target.checked;
  });
  // The "TX qui" buttons of the listen marks (made by the listen panel).
  document.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button.txq') : null;
    if (b) txAt(Number(b.dataset.f));
  });
  // The menu lies on the waterfall, whose gestures (pointer capture, double
  // click) would otherwise take the taps meant for its buttons.
  const menu = $('rigmenu');
  for (const type of ['pointerdown', 'dblclick', 'contextmenu', 'wheel']) menu.addEventListener(type, (e) => e.stopPropagation());
  document.addEventListener('pointerdown', (e) => {
    const menu = $('rigmenu');
    if (!menu.hidden && !menu.contains(e.target)) closeRigMenu();
  });
}

// The waterfall's menu at (x, y) inside #wfbox for the frequency hz:
// "TX qui" and "DX qui" (setDx carries out the latter).
export function openRigMenu(x, y, hz, setDx) {
  const menu = $('rigmenu');
  menu.textContent = '';
  const label = document.createElement('div');
  label.className = 'f';
  label.textContent = `${khz(hz)} kHz`;
  const tx = document.createElement('button');
  tx.type = 'button';
  tx.textContent = 'TX qui';
  tx.disabled = !server.rig || !server.rig.connected;
  tx.addEventListener('click', () => { closeRigMenu(); txAt(hz); });
  const dx = document.createElement('button');
  dx.type = 'button';
  dx.textContent = 'DX qui';
  dx.addEventListener('click', () => { closeRigMenu(); setDx(); });
  menu.append(label, tx, dx);
  menu.style.left = `${Math.max(0, x)}px`;
  menu.style.top = `${Math.max(0, y)}px`;
  menu.hidden = false;
}

export function closeRigMenu() {
  $('rigmenu').hidden = true;
}
