// The page's audio jitter buffer, run in node from its module: the DX must
// sound at the right pitch, without gaps on a steady stream, and never more
// than 0.3 s behind live whatever the network and the clocks do.
//
//   node jitter.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JitterBuffer } from '../../res/js/jitter.mjs';

const OUT = 48000; // a common AudioContext rate
const QUANTUM = 128; // frames per render call of an AudioWorklet

// Drives a buffer for `seconds`: the server sends `inRate` samples per
// second in bursts every `everyS`; during `stall` = [from, to] s nothing
// comes, and the samples of that time are lost or, with `held`, all come at
// once when it ends. The audio device pulls at OUT. Returns what happened,
// sampled per quantum.
function run({ inRate = 8000, rate = 8000, everyS = 0.05, seconds = 20, stall = null, held = false, signal = () => 0.5 }) {
    const jb = new JitterBuffer(OUT);
    jb.setRate(rate);
    const out = new Float32Array(QUANTUM);
    let sent = 0;
    let nextSend = 0;
    const fills = [];
    const silentQuanta = [];
    const rendered = [];
    for (let q = 0; q * QUANTUM < seconds * OUT; q++) {
        const t = (q * QUANTUM) / OUT;
        while (nextSend <= t) {
            if (!(stall && nextSend >= stall[0] && nextSend < stall[1])) {
                const n = Math.round((nextSend + everyS) * inRate) - sent;
                const block = new Float32Array(n);
                for (let i = 0; i < n; i++) block[i] = signal((sent + i) / inRate);
                jb.push(block);
                sent += n;
            } else if (!held) {
                sent = Math.round((nextSend + everyS) * inRate); // those samples are lost
            }
            nextSend += everyS;
        }
        jb.render(out);
        fills.push({ t, fill: jb.fill() });
        silentQuanta.push({ t, silent: out.every((v) => v === 0) });
        if (t > seconds - 1) rendered.push(...out);
    }
    return { fills, silentQuanta, rendered };
}

test('the buffer never holds more than 0.3 s, whatever arrives', () => {
    const cases = [
        { name: 'steady stream', opts: {} },
        { name: 'bursts every 0.25 s', opts: { everyS: 0.25 } },
        { name: 'sender 2 % fast', opts: { inRate: 8160 } },
        { name: 'sender 5 % fast', opts: { inRate: 8400 } },
        { name: '3 s held back, then sent at once', opts: { stall: [5, 8], held: true } },
    ];
    for (const { name, opts } of cases) {
        const { fills } = run(opts);
        const worst = Math.max(...fills.map((f) => f.fill));
        assert.ok(worst <= 0.3, `${name}: buffer reached ${worst.toFixed(3)} s`);
    }
});

test('a steady stream plays without gaps once started, also with the clocks apart', () => {
    for (const inRate of [8000, 7920, 8080]) {
        const { silentQuanta } = run({ inRate, seconds: 60 });
        const gaps = silentQuanta.filter((q) => q.t > 1 && q.silent).length;
        assert.equal(gaps, 0, `sender at ${inRate} Hz: ${gaps} silent quanta after the first second`);
    }
});

test('after a stall the sound stops and comes back', () => {
    const { silentQuanta } = run({ stall: [5, 7], seconds: 10 });
    const at = (t) => silentQuanta.find((q) => q.t >= t).silent;
    assert.equal(at(4), false, 'silent before the stall');
    assert.equal(at(6.5), true, 'still playing 1.5 s into a stall');
    assert.equal(at(8), false, 'silent 1 s after the stream came back');
});

test('the DX sounds at its own pitch: 650 Hz at 8000 samples/s stays 650 Hz at 48000', () => {
    for (const rate of [8000, 7812.5, 8064.52]) {
        const { rendered } = run({ inRate: rate, rate, seconds: 6, signal: (t) => 0.5 * Math.sin(2 * Math.PI * 650 * t) });
        let crossings = 0;
        for (let i = 1; i < rendered.length; i++) if (rendered[i - 1] < 0 && rendered[i] >= 0) crossings++;
        const hz = crossings / (rendered.length / OUT);
        assert.ok(Math.abs(hz - 650) < 650 * 0.025, `at arate ${rate}: heard ${hz.toFixed(1)} Hz`);
    }
});
