// Small helpers that every part of the page uses, and `probe`: the counters
// and the command log that the browser tests read as window.varnelTest.
// Nothing here touches the document when it is loaded, so node can import it.

export const $ = (id) => document.getElementById(id);
export const clamp = (v, a, b) => (v < a ? a : v > b ? b : v);
export const finite = (v) => typeof v === 'number' && Number.isFinite(v);
export const khz = (hz, d = 2) => (hz / 1000).toFixed(d);
export const nowS = () => performance.now() / 1000;
// "up 3.14": how far above the DX, in kHz; never "up -0.00" for a hair below.
export function upText(hz, dxHz) {
  const k = (hz - dxHz) / 1000;
  return `up ${(Math.abs(k) < 0.005 ? 0 : k).toFixed(2)}`;
}

// Callsign shape: optional prefix "EA8/", one or two prefix characters, a
// digit, a suffix ending in a letter, optional "/P". Reports ("5NN"), "TU"
// and "UP" do not match.
const CALL_RE = /^(?:[A-Z0-9]{1,4}\/)?(?:[A-Z]{1,2}|[A-Z][0-9]|[0-9][A-Z])[0-9][A-Z0-9]{0,3}[A-Z](?:\/[A-Z0-9]{1,4})?$/;
export const isCall = (w) => CALL_RE.test(w);

// Parses a number typed by an Italian operator: "14025,5" or "14025.5".
export function parseNum(text) {
  const s = String(text).trim().replace(',', '.');
  if (!/^[-+]?(\d+\.?\d*|\.\d+)$/.test(s)) return NaN;
  return Number(s);
}

export function ago(s) {
  if (!(s >= 0)) return '';
  if (s < 90) return `${Math.round(s)} s fa`;
  return `${Math.round(s / 60)} min fa`;
}

// Counters and a command log for the browser tests; cheap enough to keep.
// The start-up adds `view()` and `tMax`, which read the waterfall's state.
export const probe = {
  rows: 0, rowsMsgs: 0, rowsSkipped: 0, audioIn: 0, audioSamples: 0, words: 0, listen: 0,
  labels: 0, cfg: null, status: '', connects: 0, msgs: 0, sent: [], audioFill: 0,
};
