// The page's own rules that need no browser, run in node from the modules:
// what the browser remembers and how a stale or hostile value is refused,
// when the picture counts as stopped and how ages go on then, the speed of
// the waterfall, undo, the keys and which status texts pass.
//
//   node page-logic.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { liveState, ageBase, bannerText, STALL_S } from '../../res/js/live.mjs';

// A localStorage stand-in that can also refuse.
function memoryStorage({ refuse = false } = {}) {
  const m = new Map();
  return {
    m,
    getItem(k) { if (refuse) throw new Error('SecurityError'); return m.has(k) ? m.get(k) : null; },
    setItem(k, v) { if (refuse) throw new Error('QuotaExceededError'); m.set(k, String(v)); },
  };
}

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

