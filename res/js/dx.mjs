// Every change of the DX made from this page goes through here, so that it
// can be undone ("Annulla": one step back, also after a band change, which
// during playback can throw the DX off the received span) and so that fine
// nudges pressed in quick succession add up before their echoes come back.
import { $, finite, khz } from './util.mjs';
import { server } from './server.mjs';
import { send } from './connection.mjs';

// A nudge starts from the DX last sent while its echo may still be on the
// way (a cfg takes one DSP pass, ~50 ms, more on a slow link).
const ECHO_MS = 1500;

export const dx = {
  prev: null,                    // {dx, center}: where the last change from this page started
  sent: null,                    // {hz, until}: the DX last sent, while its echo may lag
};

const live = (c) => c.src === 'perseus' || c.src === 'soapy';

// The DX a change starts from: the one just sent, else the server's.
export function dxNow(c = server.cfg, nowMs = performance.now()) {
  if (dx.sent && nowMs < dx.sent.until && finite(dx.sent.hz)) return dx.sent.hz;
  return c.ready && finite(c.dx) ? c.dx : null;
}

// The commands that undo a step from `prev` while `c` is in force: the DX
// back, and on a live receiver the centre too when a band change moved it.
export function undoCommands(prev, c) {
  if (!prev || !finite(prev.dx)) return [];
  const cmds = [{ cmd: 'dx', hz: prev.dx }];
  if (live(c) && finite(prev.center) && prev.center !== c.center) cmds.push({ cmd: 'lo', hz: Math.round(prev.center) });
  return cmds;
}

function note() {
  const c = server.cfg;
  const from = dxNow(c);
  if (from !== null) dx.prev = { dx: from, center: c.center };
}

// Sends a new DX (Hz, rounded to 0.1 Hz); false when not sent.
export function setDx(hz) {
  if (!finite(hz) || hz <= 0) return false;
  const v = Math.round(hz * 10) / 10;
  const c = server.cfg;
  const before = dx.prev;
  note();
  if (!send({ cmd: 'dx', hz: v })) { dx.prev = before; return false; }
  dx.sent = { hz: v, until: performance.now() + ECHO_MS };
  if (c.ready) showUndo();
  return true;
}

export function setBand(name) {
  const before = dx.prev;
  note();
  if (!send({ cmd: 'band', band: name })) { dx.prev = before; return false; }
  dx.sent = null;
  showUndo();
  return true;
}

// The DX moved by `deltaHz` from where it is (or was just sent).
export function nudge(deltaHz) {
  const from = dxNow();
  return from !== null && setDx(from + deltaHz);
}

// One waterfall bin, the finest step the decoder tells apart.
export const binHz = () => (server.geo ? server.geo.bw : 0);

export function undo() {
  const cmds = undoCommands(dx.prev, server.cfg);
  if (!cmds.length) return false;
  for (const cmd of cmds) if (!send(cmd)) return false;
  dx.sent = { hz: cmds[0].hz, until: performance.now() + ECHO_MS };
  dx.prev = null;
  showUndo();
  return true;
}

export function showUndo() {
  const b = $('undo');
  b.disabled = !dx.prev;
  b.title = dx.prev ? `Torna al DX di prima: ${khz(dx.prev.dx)} kHz` : 'Nessun cambio del DX da annullare';
}

export function initDx() {
  $('undo').addEventListener('click', undo);
  const steps = [['nudge-bin-dn', () => -binHz()], ['nudge-dn', () => -10], ['nudge-up', () => 10], ['nudge-bin-up', () => binHz()]];
  for (const [id, d] of steps) $(id).addEventListener('click', () => nudge(d()));
  showUndo();
}
