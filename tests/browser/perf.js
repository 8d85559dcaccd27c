// Measures what the page costs the browser's main thread at the widest
// stream: 250000 Hz, 4096-level rows, 100 rows per second. The figure is
// main-thread busy time (DevTools performance metric TaskDuration) over wall
// time; the goal is under 40 %. It prints the figures and writes them to
// ARTIFACTS/perf.json. It fails only when the page receives no rows at all:
// speed is reported, not judged by a timer.
//
//   node perf.js --varnel PATH --sim PATH --res DIR --artifacts DIR [--seconds 20]
//   node perf.js --fake [--res DIR] --artifacts DIR   (the development stand-in; without
//                                                     --res it serves the page's sources)
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const lib = require('./lib');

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

async function main() {
    const artifacts = option('artifacts', path.join(process.cwd(), 'artifacts'));
    const res = option('res');
    const seconds = Number(option('seconds', '20'));
    fs.mkdirSync(artifacts, { recursive: true });
    let prog;
    if (process.argv.includes('--fake')) {
        prog = await startFake(res);
    } else {
        const inst = lib.install(option('varnel'), res);
        const rec = path.join(inst.dir, 'pileup250.wav');
        // the busiest scenario: more traces and more words to draw
        await lib.makeRecording(option('sim'), rec, { seconds: 30, rate: 250000, centro: 14025, dx: 14026, preset: 'contest' });
        prog = await lib.startVarnel(inst.exe, await lib.freePort(), [rec, '--centro', '14025', '--dx', '14026']);
    }
    const browser = await lib.launchBrowser();
    const results = [];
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
    } finally {
        await browser.close();
        await prog.stop();
    }
    fs.writeFileSync(path.join(artifacts, 'perf.json'), JSON.stringify(results, null, 1));
    const worst = Math.max(...results.map((r) => r.busy_pct));
    const load = require('os').loadavg()[0];
    console.log(`main-thread busy (peggiore): ${worst.toFixed(1)} % (obiettivo < 40 %) · carico della macchina ${load.toFixed(1)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
