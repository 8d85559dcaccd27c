// The connection: one WebSocket to /ws on the page's own host, reconnecting
// with back-off (0.5 s doubling up to 5 s) whenever it drops, e.g. when the
// program is restarted. A connection that has gone silent while the stream
// should be flowing is closed and opened again (a tablet that lost Wi-Fi
// keeps a dead socket open for minutes otherwise). Commands leave by send().
import { $, probe } from './util.mjs';
import { flash } from './panels.mjs';

export const conn = {
  ws: null,                      // the open or opening socket
  tries: 0,                      // failed attempts since the last open
  timer: 0, retryAt: 0,          // the next attempt
  lastMsg: 0,                    // performance.now() of the last message
  handlers: null,                // {open(), closed(), message(data), flowing(), protocols}
};

// Open, or still making the first attempt (nothing has been lost yet).
export const connected = () =>
  (conn.ws !== null && conn.ws.readyState === WebSocket.OPEN) || (probe.connects === 0 && conn.tries === 0);

// Connects now and keeps connected. On every open `open()` is called (the
// server's welcome brings cfg and the histories again), `closed()` when it
// drops, every message's data goes to `message(data)`, and `flowing()` says
// whether rows should be coming; `protocols` are the WebSocket subprotocols
// offered.
export function startConnection(handlers) {
  conn.handlers = handlers;
  setInterval(watch, 1000);
  window.addEventListener('online', () => { if (!conn.ws) connect(); });
  connect();
}

function setConn(state, text) {
  const el = $('conn');
  el.className = `conn ${state}`;
  $('conntext').textContent = text;
}

function connect() {
  clearTimeout(conn.timer);
  conn.timer = 0;
  const url = `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ws`;
  let ws;
  try { ws = new WebSocket(url, conn.handlers.protocols || []); } catch { scheduleReconnect(); return; }
  ws.binaryType = 'arraybuffer';
  conn.ws = ws;
  setConn('', 'connessione…');
  ws.onopen = () => {
    if (conn.ws !== ws) return;
    conn.tries = 0;
    conn.lastMsg = performance.now();
    probe.connects++;
    setConn('on', 'in linea');
    conn.handlers.open();
  };
  ws.onmessage = (ev) => {
    if (conn.ws !== ws) return;
    probe.msgs++;
    conn.lastMsg = performance.now();
    conn.handlers.message(ev.data);
  };
  ws.onclose = () => {
    if (conn.ws !== ws) return;
    conn.ws = null;
    scheduleReconnect();
    conn.handlers.closed();
  };
  ws.onerror = () => {};
}

function scheduleReconnect() {
  const delay = Math.min(5000, 500 * 2 ** conn.tries) * (0.8 + 0.4 * Math.random());
  conn.tries++;
  conn.retryAt = performance.now() + delay;
  conn.timer = setTimeout(connect, delay);
  updateRetryText();
}

function updateRetryText() {
  if (conn.ws) return;
  const s = Math.max(0, Math.ceil((conn.retryAt - performance.now()) / 1000));
  setConn('off', s > 0 ? `non connesso · riprovo tra ${s} s` : 'non connesso · riprovo…');
}

// Once a second: the countdown to the next attempt, or the silence check.
function watch() {
  if (!conn.ws) { updateRetryText(); return; }
  const silent = performance.now() - conn.lastMsg;
  if (conn.ws.readyState === WebSocket.OPEN && conn.handlers.flowing() && silent > 15000) {
    setConn('off', 'nessun dato · riconnessione…');
    try { conn.ws.close(); } catch {}
    conn.ws = null;
    scheduleReconnect();
    conn.handlers.closed();
  }
}

// Sends a command; false (and a message in the status line) when not connected.
export function send(cmd) {
  const ws = conn.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    flash('Non connesso: comando non inviato');
    return false;
  }
  const text = JSON.stringify(cmd);
  ws.send(text);
  probe.sent.push(cmd);
  if (probe.sent.length > 100) probe.sent.shift();
  return true;
}
