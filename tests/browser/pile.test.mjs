// The page's reading of the pile message, run in node from the module: the
// callers list replaces the one held, checked marks are kept once each, what
// cannot be trusted is dropped, and the texts of the headline.
//
//   node pile.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pile, takePile, clearPile, latestCheck, markText, fromText, listenItems, callerGroups, nextText,
  latestListenItem,
} from '../../res/js/pile.mjs';

const K0KIN = { call: 'K0KIN', fa: 14028140.0, wpm: 27.0, snr: 18.0, n: 5, t: 120.5, win: true, worked: false };
const LZ1AB = { call: 'LZ1AB', fa: 14020000.0, wpm: 30.0, snr: 9.0, n: 3, t: 100.0, win: false, worked: false };
const MARK = { t: 130.4, f: 28140.0, fa: 14028140.0, call: 'K0KIN', from: 'confirmed', rise: 14028160.0 };

test('the callers list is replaced whole, and bad records are dropped', () => {
  clearPile();
  assert.equal(takePile({ type: 'pile', callers: [K0KIN, LZ1AB], marks: [] }), true);
  assert.deepEqual(pile.callers.map((c) => c.call), ['K0KIN', 'LZ1AB']);
  const bad = [
    null, { ...K0KIN, call: 5 }, { ...K0KIN, call: '<img src=x>' }, { ...K0KIN, fa: 'x' },
    { ...K0KIN, fa: Infinity }, { ...K0KIN, call: '' },
  ];
  takePile({ type: 'pile', callers: [...bad, { ...K0KIN, worked: true }], marks: [] });
  assert.equal(pile.callers.length, 1);
  assert.equal(pile.callers[0].worked, true);
  // Optional figures that are not numbers are unknown, not zero.
  takePile({ callers: [{ ...K0KIN, wpm: 'fast', snr: null, n: -2 }] });
  assert.deepEqual([pile.callers[0].wpm, pile.callers[0].snr, pile.callers[0].n], [null, null, 0]);
  takePile({ callers: [K0KIN, LZ1AB] });
  const { inside, outside } = callerGroups(pile.callers);
  assert.deepEqual([inside.map((c) => c.call), outside.map((c) => c.call)], [['K0KIN'], ['LZ1AB']]);
});

test('checked marks are kept once each, oldest first, and bad ones dropped', () => {
  clearPile();
  takePile({ callers: [], marks: [MARK] });
  // The replay to a reconnecting page repeats a mark; a later one joins.
  takePile({ callers: [], marks: [MARK, { ...MARK, t: 150.2, call: null, from: 'rise' }] });
  takePile({ marks: [{ ...MARK, t: 140.0, from: 'maybe' }, { ...MARK, t: 'x' }, { ...MARK, t: 141, fa: null }] });
  assert.deepEqual(pile.marks.map((m) => m.t), [130.4, 150.2]);
  assert.equal(latestCheck().from, 'rise');
  assert.equal(latestCheck().call, null);
  // A list-only message leaves the marks alone.
  takePile({ callers: [K0KIN] });
  assert.equal(pile.marks.length, 2);
});

test('the headline text shows call, frequency and offset, and says how sure it is', () => {
  const cases = [
    [MARK, 14025000.0, 'K0KIN · 14028.14 · up 3.14'],
    [{ ...MARK, call: null }, 14025000.0, '14028.14 · up 3.14'],
    [MARK, undefined, 'K0KIN · 14028.14'],
    // a hair below the DX is no "up -0.00"
    [{ ...MARK, call: null, fa: 14024998.0 }, 14025000.0, '14025.00 · up 0.00'],
    [{ ...MARK, call: null, fa: 14024990.0 }, 14025000.0, '14024.99 · up -0.01'],
  ];
  for (const [m, dx, text] of cases) assert.equal(markText(m, dx), text);
  assert.equal(fromText('confirmed'), 'confermato');
  assert.match(fromText('call'), /^non confermato/);
  assert.match(fromText('rise'), /^non confermato/);
  assert.match(fromText(null), /^non confermato/);
});

test('rise marks that no checked mark covers still show', () => {
  clearPile();
  takePile({ marks: [MARK] });
  const rises = [{ t: 130.4, f: 32170.0, fa: 14032170.0 }, { t: 170.4, f: 29000.0, fa: 14029000.0 }];
  const items = listenItems(rises);
  assert.deepEqual(items.map((i) => [i.t, i.fa, i.from]), [[130.4, 14028140.0, 'confirmed'], [170.4, 14029000.0, null]]);
});

const NEXT = { t: 130.4, fa: 14027450.0, lo: 14027300.0, hi: 14027600.0, habit: 'up', step: 200.0 };

test('where to call next: taken when sound, replaced by each message that carries it, said plainly', () => {
  clearPile();
  assert.equal(takePile({ callers: [], marks: [], next: NEXT }), true);
  assert.deepEqual(pile.next, NEXT);
  // a message without the member leaves it alone; null withdraws it
  assert.equal(takePile({ marks: [] }), false);
  assert.deepEqual(pile.next, NEXT);
  assert.equal(takePile({ next: null }), true);
  assert.equal(pile.next, null);
  const bad = [
    { ...NEXT, fa: 'x' }, { ...NEXT, fa: 14028000.0 }, { ...NEXT, lo: 14020000.0 }, { ...NEXT, habit: 'jumps' },
    { ...NEXT, habit: '<b>' }, { ...NEXT, hi: Infinity }, 'up', 5,
  ];
  for (const b of bad) {
    takePile({ next: b });
    assert.equal(pile.next, null, JSON.stringify(b));
  }
  const cases = [
    [NEXT, 'chiama su 14027.45 ± 0.15 · sale di ~0.2 kHz a QSO'],
    [{ ...NEXT, habit: 'down', step: -120.0 }, 'chiama su 14027.45 ± 0.15 · scende di ~0.12 kHz a QSO'],
    [{ ...NEXT, habit: 'stays', step: 0, lo: 14027250.0, hi: 14027650.0 }, "chiama su 14027.45 ± 0.20 · resta vicino all'ultimo lavorato"],
  ];
  for (const [n, text] of cases) assert.equal(nextText(n), text);
  clearPile();
  assert.equal(pile.next, null);
});

test('one answer: the line, the axis mark and the histogram take the checked mark, not the rise it covers', () => {
  clearPile();
  assert.equal(latestListenItem([]), null);
  // the rise of this over lies on another signal; the checked mark moved it
  const rise = { t: 130.4, f: 32170.0, fa: 14032170.0 };
  assert.equal(latestListenItem([rise]).fa, 14032170.0, 'with no checked mark the rise is all there is');
  takePile({ marks: [{ ...MARK, from: 'call', rise: rise.fa }] });
  assert.equal(latestListenItem([rise]).fa, MARK.fa);
  // a newer rise that no checked mark covers (yet) is the newest answer
  const later = { t: 170.4, f: 29000.0, fa: 14029000.0 };
  assert.equal(latestListenItem([rise, later]).fa, 14029000.0);
});
