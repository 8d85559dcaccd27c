// The page's reading of the rig message and the tx command it sends, run in
// node from the module: a message the page cannot trust shows nothing, and
// the header line says what the radio does.
//
//   node rig.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readRig, rigLine, txCommand } from '../../res/js/rig.mjs';

const GOOD = {
  type: 'rig', addr: '127.0.0.1:4532', connected: true, rx: 14025000.0, tx: 14030500.0,
  split: true, segui: false, error: null,
};

test('a rig message is read only when its members have their types', () => {
  assert.deepEqual(readRig(GOOD), {
    addr: '127.0.0.1:4532', connected: true, rx: 14025000, tx: 14030500, split: true, segui: false, error: '',
  });
  const broken = [
    null, 'rig', { ...GOOD, type: 'cfg' }, { ...GOOD, connected: 'true' }, { ...GOOD, split: 1 },
    { ...GOOD, segui: undefined },
  ];
  for (const m of broken) assert.equal(readRig(m), null, JSON.stringify(m));
  // Frequencies that are no frequency are unknown, not zero.
  for (const v of [null, 'x', -1, 0, Infinity]) assert.equal(readRig({ ...GOOD, rx: v }).rx, null, String(v));
});

test('the header line shows RX, TX and split, or why the radio is missing', () => {
  const cases = [
    [GOOD, 'RX 14025.00 · TX 14030.50 · split'],
    [{ ...GOOD, split: false, tx: null }, 'RX 14025.00 · split spento'],
    [{ ...GOOD, rx: null, tx: null }, 'RX — · TX — · split'],
    [{ ...GOOD, connected: false }, 'Radio non collegata'],
    [{ ...GOOD, connected: false, error: 'rigctld non raggiungibile' }, 'Radio non collegata: rigctld non raggiungibile'],
  ];
  for (const [m, line] of cases) assert.equal(rigLine(readRig(m)), line);
});

test('the tx command carries whole hertz', () => {
  assert.deepEqual(txCommand(14030500.4), { cmd: 'tx', f: 14030500 });
  assert.deepEqual(txCommand(14030500.5), { cmd: 'tx', f: 14030501 });
});
