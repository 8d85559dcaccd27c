// The page's own rules that need no browser, run in node from the modules:
// what the browser remembers and how a stale or hostile value is refused,
// when the picture counts as stopped and how ages go on then, the speed of
// the waterfall, undo, the keys and which status texts pass.
//
//   node page-logic.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, save, numberIn, oneOf, STORE_VERSION } from '../../res/js/store.mjs';
import { liveState, ageBase, bannerText, STALL_S } from '../../res/js/live.mjs';
import { defaultSpeed, speedsFor, timeStep } from '../../res/js/view.mjs';
import { readViews } from '../../res/js/waterfall.mjs';
import { readColours } from '../../res/js/controls.mjs';
import { undoCommands, dxNow, dx } from '../../res/js/dx.mjs';
import { KEYS, actionOf } from '../../res/js/keys.mjs';
import { passingFor } from '../../res/js/panels.mjs';

// A localStorage stand-in that can also refuse.
function memoryStorage({ refuse = false } = {}) {
  const m = new Map();
  return {
    m,
    getItem(k) { if (refuse) throw new Error('SecurityError'); return m.has(k) ? m.get(k) : null; },
    setItem(k, v) { if (refuse) throw new Error('QuotaExceededError'); m.set(k, String(v)); },
  };
}

test('a remembered value comes back; a stale, damaged or hostile one gives the default', () => {
  const st = memoryStorage();
  const speed = oneOf(1, 2, 4, 8);
  save('velocita', 4, st);
  assert.equal(load('velocita', speed, 2, st), 4);

  const raw = [
    ['nothing stored', null],
    ['not JSON', '{v:1'],
    ['a bare number from an older page', '4'],
    ['an older version', JSON.stringify({ v: STORE_VERSION - 1, d: 4 })],
    ['a newer version', JSON.stringify({ v: STORE_VERSION + 1, d: 4 })],
    ['no data member', JSON.stringify({ v: STORE_VERSION })],
    ['a value outside the choices', JSON.stringify({ v: STORE_VERSION, d: 3 })],
    ['a string for a number', JSON.stringify({ v: STORE_VERSION, d: '4' })],
    ['an object for a number', JSON.stringify({ v: STORE_VERSION, d: { valueOf: 4 } })],
    ['a huge text', JSON.stringify({ v: STORE_VERSION, d: 'x'.repeat(50000) })],
  ];
  for (const [name, text] of raw) {
    const s = memoryStorage();
    if (text !== null) s.m.set('varnel.velocita', text);
    assert.equal(load('velocita', speed, 2, s), 2, name);
  }
  // a check that throws counts as a refusal
  st.m.set('varnel.x', JSON.stringify({ v: STORE_VERSION, d: null }));
  assert.equal(load('x', (d) => d.a.b, 'def', st), 'def');
  // storage that refuses: nothing is remembered, nothing throws
  const refusing = memoryStorage({ refuse: true });
  save('velocita', 4, refusing);
  assert.equal(load('velocita', speed, 2, refusing), 2);
  assert.equal(load('velocita', speed, 2, null), 2);
});

test('numberIn keeps finite numbers in range only', () => {
  const check = numberIn(0, 200);
  const cases = [[0, 0], [200, 200], [57.5, 57.5], [-1, undefined], [201, undefined], [NaN, undefined],
                 [Infinity, undefined], ['5', undefined], [null, undefined], [true, undefined]];
  for (const [v, want] of cases) assert.equal(check(v), want, String(v));
});

test('the picture counts as stopped when the link is lost or rows stop for 2 s', () => {
  assert.equal(STALL_S, 2);
  const cases = [
    // connected, flowing, seconds since the newest row → state
    [true, true, 0.3, 'live'],
    [true, true, 1.9, 'live'],
    [true, true, 2.0, 'stalled'],
    [true, true, 40, 'stalled'],
    [true, false, 40, 'live'],          // not ready or no rows yet: the page says so otherwise
    [true, true, null, 'live'],
    [false, true, 0.1, 'lost'],
    [false, false, null, 'lost'],
  ];
  for (const [connected, flowing, sinceRows, want] of cases) {
    assert.equal(liveState({ connected, flowing, sinceRows }), want, JSON.stringify({ connected, flowing, sinceRows }));
  }
});

test('ages follow the stream while it runs and the wall clock while it stands', () => {
  // a mark at stream time 100 s; the newest row is at 104 s
  const mark = 100;
  assert.equal(104 - mark, ageBase(104, 'live', 0.05) - mark);
  // the program stopped 10 s ago: the mark is 14 s old, not "4 s fa"
  assert.equal(ageBase(104, 'lost', 10) - mark, 14);
  assert.equal(ageBase(104, 'stalled', 3) - mark, 7);
  assert.equal(ageBase(104, 'lost', null), 104);
});

test('the banner says what is wrong and since when', () => {
  assert.equal(bannerText('live', 0.2), '');
  assert.equal(bannerText('lost', 12.4), 'Connessione persa · ultimi dati 12 s fa');
  assert.equal(bannerText('lost', null), 'Connessione persa');
  assert.equal(bannerText('stalled', 3), 'Nessun dato dal programma · ultimi dati 3 s fa');
  assert.equal(bannerText('stalled', 150), 'Nessun dato dal programma · ultimi dati 3 min fa');
});

test('the default speed shows a whole QSO cycle: 30 s on a desktop, 20 s on a phone', () => {
  const maxRows = 8192;
  const cases = [
    // waterfall height in device px, width in CSS px → rows a line (seconds at 100 rows/s)
    [700, 1229, 8],    // 1600×900 desktop: 7 s at one row a pixel, 56 s at 8
    [1400, 1600, 4],   // a tall desktop, or dpr 2: 14 s → 56 s
    [3000, 1600, 1],   // 30 s already at one row a pixel
    [1317, 390, 2],    // phone at dpr 3: 13 s → 26 s
    [2100, 390, 1],    // 21 s
    [1368, 820, 4],    // tablet at dpr 2 counts as a desktop: 27 s at 2 is not enough
  ];
  for (const [hdev, wcss, want] of cases) {
    const s = defaultSpeed(hdev, wcss, 0.01, maxRows);
    assert.equal(s, want, `${hdev} px high, ${wcss} px wide`);
    assert.ok(hdev * s * 0.01 >= (wcss < 700 ? 20 : 30));
  }
  // the rows kept must fill the height: a very tall waterfall is offered fewer speeds
  assert.deepEqual(speedsFor(700, maxRows), [1, 2, 4, 8]);
  assert.deepEqual(speedsFor(3000, maxRows), [1, 2]);
  assert.deepEqual(speedsFor(9000, maxRows), [1]);
  assert.equal(defaultSpeed(1500, 1600, 0.01, 3000), 2, 'the slowest speed whose rows fill the height');
});

test('the time scale marks round seconds at least 45 px apart', () => {
  // CSS px per second → step in s
  const cases = [[100, 1], [44, 2], [25, 2], [12.5, 5], [6.25, 10], [4, 15], [1, 60], [0.1, 120]];
  for (const [px, want] of cases) assert.equal(timeStep(px), want, `${px} px/s`);
});

test('remembered views and colours are taken only in a sane form', () => {
  assert.deepEqual(readViews({ 20: { lo: 14020000, hi: 14040000 }, '-': { lo: 5e6, hi: 5.1e6 } }),
    { 20: { lo: 14020000, hi: 14040000 }, '-': { lo: 5e6, hi: 5.1e6 } });
  const bad = [
    { 20: { lo: 14040000, hi: 14020000 } },          // reversed
    { 20: { lo: 'x', hi: 14020000 } },
    { 20: { lo: -5, hi: 14020000 } },
    { 20: { lo: 1, hi: 2e7 } },                      // wider than any receiver
    { '__proto__x': { lo: 1, hi: 2 } },              // no band name
    { 20: null },
  ];
  for (const d of bad) assert.deepEqual(readViews(d), {}, JSON.stringify(d));
  for (const d of [null, 5, 'x', [1, 2]]) assert.equal(readViews(d), undefined, JSON.stringify(d));

  assert.deepEqual(readColours({ fondo: 40, ampiezza: 180 }), { fondo: 40, ampiezza: 180 });
  for (const d of [{ fondo: -1, ampiezza: 180 }, { fondo: 40, ampiezza: 30 }, { fondo: 40 }, { fondo: '40', ampiezza: 180 }, null]) {
    assert.equal(readColours(d), undefined, JSON.stringify(d));
  }
});

test('undo sends the DX back, and on a live receiver the centre a band change moved', () => {
  const prev = { dx: 14026000, center: 14025000 };
  const cases = [
    ['playback: the DX alone', { src: 'file', center: 14025000 }, [{ cmd: 'dx', hz: 14026000 }]],
    ['live, same centre', { src: 'perseus', center: 14025000 }, [{ cmd: 'dx', hz: 14026000 }]],
    ['live, band change retuned', { src: 'perseus', center: 7025000 },
      [{ cmd: 'dx', hz: 14026000 }, { cmd: 'lo', hz: 14025000 }]],
    ['SoapySDR, band change retuned', { src: 'soapy', center: 7025000 },
      [{ cmd: 'dx', hz: 14026000 }, { cmd: 'lo', hz: 14025000 }]],
  ];
  for (const [name, c, want] of cases) assert.deepEqual(undoCommands(prev, c), want, name);
  assert.deepEqual(undoCommands(null, { src: 'file' }), [], 'nothing to undo');
});

test('a nudge starts from the DX just sent while its echo is on the way', () => {
  const c = { ready: true, dx: 14026000 };
  dx.sent = null;
  assert.equal(dxNow(c, 1000), 14026000);
  dx.sent = { hz: 14026010, until: 2500 };
  assert.equal(dxNow(c, 1000), 14026010, 'a second press adds to the first');
  assert.equal(dxNow(c, 3000), 14026000, 'an echo that never came: the server holds');
  dx.sent = null;
  assert.equal(dxNow({ ready: false }, 0), null);
});

test('every key the help lists does something, and typing modifiers do not', () => {
  const eventOf = (label) => {
    const m = /^(Maiusc\+|Ctrl\+)?(.+)$/.exec(label);
    const key = { '←': 'ArrowLeft', '→': 'ArrowRight', '−': '-' }[m[2]] || m[2];
    return { key: key.length === 1 ? key.toLowerCase() : key, shiftKey: m[1] === 'Maiusc+', ctrlKey: m[1] === 'Ctrl+',
             altKey: false, metaKey: false };
  };
  for (const [keys, what] of KEYS) for (const k of keys) assert.ok(actionOf(eventOf(k)), `${k} (${what}) does nothing`);
  const table = [
    [{ key: 'ArrowRight' }, 'up'], [{ key: 'ArrowLeft' }, 'dn'],
    [{ key: 'ArrowRight', shiftKey: true }, 'bin-up'], [{ key: 'ArrowLeft', shiftKey: true }, 'bin-dn'],
    [{ key: 'z', ctrlKey: true }, 'undo'], [{ key: 'u' }, 'undo'], [{ key: '?' }, 'help'], [{ key: 'Escape' }, 'close'],
    [{ key: 'c', ctrlKey: true }, null],     // copy stays the browser's
    [{ key: 'ArrowLeft', altKey: true }, null], // back in history
    [{ key: 'x' }, null],
  ];
  for (const [e, want] of table) assert.equal(actionOf({ shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...e }), want, JSON.stringify(e));
});

test('answers to one command and recovered failures pass; the running state stays', () => {
  const cases = [
    ['Memoria 20 m salvata: centro 14025.0 · DX 14026.50 kHz', true],
    ['In riproduzione la frequenza centrale non si cambia: imposto solo il DX', true],
    ['In riproduzione la frequenza centrale non si cambia', true],
    ['Frequenza fuori dalle bande radioamatoriali: memoria non salvata', true],
    ["Con il driver diretto non c'è la finestra del Perseus: usa i comandi della pagina", true],
    ['Errore nel calcolo: vedi varnel.log', true],
    // news of the moment gives way to what is playing
    ['Radio collegata: rigctld su 127.0.0.1:4532', true],
    ['Registrazione: ricomincio da capo', true],
    ['Radio: modo CW in trasmissione non impostato (comando non disponibile)', true],
    ['Radio non collegata (127.0.0.1:4532): rigctld non raggiungibile', false],
    ['Riproduzione: pileup.wav · 96.0 kHz · 60 s', false],
    ['Errore: file non trovato', false],             // the source never started: it holds
    ['Nessun dato dal Perseus · 0 k/s', false],
    ['Perseus attivo · 96.0 kHz · centro 14025.000 · preselettore 3 · 96 k/s', false],
  ];
  for (const [text, passes] of cases) assert.equal(passingFor(text) > 0, passes, text);
});
