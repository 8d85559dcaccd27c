// Measures what the page costs the browser's main thread at the widest
// stream: 250000 Hz, 4096-level rows, 100 rows per second. The figure is
// main-thread busy time (DevTools performance metric TaskDuration) over wall
// time; the goal is under 40 %. It prints the figures and writes them to
// ARTIFACTS/perf.json. It fails only when the page receives no rows at all:
// speed is reported, not judged by a timer.
//
// Then, at 250000 and at 96000 Hz, how far the picture and the DX audio run
// behind the program. The program's clock is read from the rows messages
// themselves: a message whose newest row is t reached the page at local
// time a, so the program's stream was at least at t + (now − a); the least
// lag over the last 2 s of messages is the estimate (on loopback the wire
// adds under a millisecond). The row at the top edge of the picture is
// sampled at every animation frame and its lag is that clock minus the
// row's time; the audio's lag is what its jitter buffer holds plus the
// audio output's own latency. Both are figures, never judged.
//
//   node perf.js --varnel PATH --sim PATH --res DIR --artifacts DIR [--seconds 20]
//   node perf.js --fake [--res DIR] --artifacts DIR   (the development stand-in; without
//                                                     --res it serves the page's sources)
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const lib = require('./lib');

// Installed in the page before its own script: notes the arrival of every
// rows message (local time, time of its newest row) and, once `on`, the row
// at the top edge at every frame and the audio buffer's fill.
const LAG_PROBE = `
window.varnelLag = { on: false, arr: [], shown: [], audio: [] };
(() => {
  const L = window.varnelLag;
  const Ws = window.WebSocket;
  window.WebSocket = class extends Ws {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (e) => {
        const d = e.data;
        if (!(d instanceof ArrayBuffer) || d.byteLength < 17 || new Uint8Array(d, 0, 1)[0] !== 1) return;
        const v = new DataView(d);
        L.arr.push([performance.now(), v.getFloat64(1, true) + (v.getUint32(9, true) - 1) * 0.01]);
        if (L.arr.length > 20000) L.arr.splice(0, 10000);
      });
    }
  };
  const frame = () => {
    if (L.on && window.varnelTest && window.varnelTest.view) {
      const t = window.varnelTest;
      L.shown.push([performance.now(), t.view().kShown * 0.01]);
      L.audio.push(t.audioFill + (t.audioLatency || 0));
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})();`;

const pct = (xs, q) => {
    const a = xs.slice().sort((x, y) => x - y);
    return a.length ? a[Math.min(a.length - 1, Math.floor(q * a.length))] : NaN;
};

// Lag of the picture and of the audio behind the program, over `seconds`,
// with the audio playing.
async function measureLag(browser, url, size, seconds) {
    const p = await lib.openPage(browser, url, { size, init: LAG_PROBE });
    const ready = await lib.waitFor(async () => (await lib.counters(p.page)).rows > 300, 30000);
    if (!ready) throw new Error(`${size}: no rows within 30 s`);
    await p.page.click('#play');
    await lib.waitFor(async () => (await lib.counters(p.page)).audioSamples > 8000, 15000);
    await lib.sleep(3000); // settle after the history replay
    await p.page.evaluate(() => { window.varnelLag.on = true; });
    await lib.sleep(seconds * 1000);
    const { arr, shown, audio } = await p.page.evaluate(() => { const L = window.varnelLag; L.on = false; return L; });
    await p.context.close();
    const lags = [];
    let j = 0;
    for (const [w, tShown] of shown) {
        // least lag of the messages of the last 2 s: the program's clock
        while (j < arr.length && arr[j][0] < w - 2000) j++;
        let clock = -Infinity;
        for (let i = j; i < arr.length && arr[i][0] <= w; i++) clock = Math.max(clock, arr[i][1] + (w - arr[i][0]) / 1000);
        if (Number.isFinite(clock)) lags.push(clock - tShown);
    }
    // a stutter: the picture stood still for more than three frames
    let stalls = 0;
    for (let i = 1, since = 0; i < shown.length; i++) {
        if (shown[i][1] !== shown[i - 1][1]) { if (shown[i][0] - shown[since][0] > 50) stalls++; since = i; }
    }
    return {
        size, frames: shown.length,
        picture_lag_p50_s: pct(lags, 0.5), picture_lag_p95_s: pct(lags, 0.95),
        audio_lag_p50_s: pct(audio, 0.5), audio_lag_p95_s: pct(audio, 0.95),
        stalls_over_50ms: stalls,
    };
}

function option(name, fallback) {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 ? process.argv[i + 1] : fallback;
}

async function startFake(res) {
    const port = await lib.freePort();
    const proc = spawn(process.execPath, [path.join(__dirname, 'fake-server.js'), '--quiet', '--fs', '250000',
                                          '--port', String(port), ...(res ? ['--res', res] : [])],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
    process.on('exit', () => proc.kill('SIGKILL'));
    await new Promise((resolve) => proc.stdout.on('data', (d) => { if (String(d).includes('apri')) resolve(); }));
    return { url: `http://127.0.0.1:${port}/`, stop: async () => proc.kill('SIGKILL') };
}

// Thread time (CPU, not wall) of the renderer main thread's tasks in a trace:
// on a loaded machine TaskDuration counts the time a task waited for a core,
// this does not.
function mainThreadCpuMs(file) {
    const trace = JSON.parse(fs.readFileSync(file, 'utf8'));
    const events = trace.traceEvents || trace;
    const mains = new Set(events.filter((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain')
        .map((e) => `${e.pid}:${e.tid}`));
    let us = 0;
    for (const e of events) {
        if (e.ph === 'X' && e.name === 'RunTask' && mains.has(`${e.pid}:${e.tid}`)) us += e.tdur || 0;
    }
    return us / 1000;
}

async function measure(browser, url, size, seconds) {
    const p = await lib.openPage(browser, url, { size });
    const ready = await lib.waitFor(async () => (await lib.counters(p.page)).rows > 300, 30000);
    if (!ready) throw new Error(`${size}: no rows within 30 s`);
    const cfg = p.lastCfg();
    await lib.sleep(4000); // settle after the history replay
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const traceFile = path.join(lib.tempDir('varnel-trace-'), 'trace.json');
    await browser.startTracing(p.page, { path: traceFile, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
    const m0 = await metrics();
    const c0 = await lib.counters(p.page);
    const w0 = Date.now();
    await lib.sleep(seconds * 1000);
    const m1 = await metrics();
    await browser.stopTracing();
    const cpuMs = mainThreadCpuMs(traceFile);
    const c1 = await lib.counters(p.page);
    const wall = (Date.now() - w0) / 1000;
    const lag = await p.page.evaluate(() => window.varnelTest.tMax - window.varnelTest.view().kShown * 0.01);
    const out = {
        size,
        nbins: cfg.nbins,
        fs: cfg.fs,
        device_px: `${c1.view.wdev}x${c1.view.hdev}`,
        busy_pct: (100 * (m1.TaskDuration - m0.TaskDuration)) / (m1.Timestamp - m0.Timestamp),
        cpu_pct: cpuMs / (10 * wall),
        script_pct: (100 * (m1.ScriptDuration - m0.ScriptDuration)) / (m1.Timestamp - m0.Timestamp),
        rows_per_s: (c1.rows - c0.rows) / wall,
        stream_speed: (c1.tMax - c0.tMax) / wall,
        display_lag_s: lag,
        display_delay_s: c1.view.delay,
        burst_gap_s: c1.view.gap,
        heap_mb: m1.JSHeapUsedSize / 1e6,
    };
    await p.context.close();
    return out;
}

function startProgram(rate, preset) {
    const inst = lib.install(option('varnel'), option('res'));
    const rec = path.join(inst.dir, `pileup${rate}.wav`);
    return lib.makeRecording(option('sim'), rec, { seconds: 30, rate, centro: 14025, dx: 14026, preset })
        .then(async () => lib.startVarnel(inst.exe, await lib.freePort(), [rec, '--centro', '14025', '--dx', '14026']));
}

async function main() {
    const artifacts = option('artifacts', path.join(process.cwd(), 'artifacts'));
    const res = option('res');
    const seconds = Number(option('seconds', '20'));
    const fake = process.argv.includes('--fake');
    fs.mkdirSync(artifacts, { recursive: true });
    // the busiest scenario: more traces and more words to draw
    let prog = fake ? await startFake(res) : await startProgram(250000, 'contest');
    const browser = await lib.launchBrowser();
    const results = [];
    const lags = [];
    const showLag = (fs, r) => {
        lags.push({ fs, ...r });
        console.log(`${fs} Hz, ${r.size}: immagine in ritardo di ${(1000 * r.picture_lag_p50_s).toFixed(0)} ms ` +
                    `(p95 ${(1000 * r.picture_lag_p95_s).toFixed(0)} ms), audio ${(1000 * r.audio_lag_p50_s).toFixed(0)} ms ` +
                    `(p95 ${(1000 * r.audio_lag_p95_s).toFixed(0)} ms) · soste oltre 50 ms: ${r.stalls_over_50ms} in ${r.frames} quadri`);
    };
    try {
        for (const size of ['desktop', 'phone']) {
            const r = await measure(browser, prog.url, size, seconds);
            results.push(r);
            console.log(`${size} (${r.device_px} px, ${r.nbins} livelli, ${r.fs} Hz): main thread occupato ` +
                        `${r.busy_pct.toFixed(1)} % (CPU ${r.cpu_pct.toFixed(1)} %, script ${r.script_pct.toFixed(1)} %) · righe ${r.rows_per_s.toFixed(1)}/s · ` +
                        `flusso ${r.stream_speed.toFixed(3)}× tempo reale · ritardo di visualizzazione ${r.display_lag_s.toFixed(2)} s ` +
                        `(voluto ${r.display_delay_s.toFixed(2)} s, righe ogni ${r.burst_gap_s.toFixed(3)} s) · ` +
                        `heap ${r.heap_mb.toFixed(1)} MB`);
        }
        showLag(fake ? 'fake' : 250000, await measureLag(browser, prog.url, 'desktop', seconds));
        if (!fake) {
            await prog.stop();
            prog = await startProgram(96000, 'contest');
            showLag(96000, await measureLag(browser, prog.url, 'desktop', seconds));
        }
    } finally {
        await browser.close();
        await prog.stop();
    }
    fs.writeFileSync(path.join(artifacts, 'perf.json'), JSON.stringify({ main_thread: results, lag: lags }, null, 1));
    const worst = Math.max(...results.map((r) => r.busy_pct));
    const load = require('os').loadavg()[0];
    console.log(`main-thread busy (peggiore): ${worst.toFixed(1)} % (obiettivo < 40 %) · ` +
                `immagine p95 (peggiore): ${(1000 * Math.max(...lags.map((r) => r.picture_lag_p95_s))).toFixed(0)} ms (obiettivo ≤ 250 ms) · ` +
                `carico della macchina ${load.toFixed(1)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
