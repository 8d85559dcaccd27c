// Shared helpers of the page tests: a private copy of the program, a
// recording from varnel-sim, the program started on a free loopback port,
// Debian's Chromium through playwright-core, and a log of every request and
// WebSocket message that a page sees (the tests' own view of the protocol,
// independent of the page's code).
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFile } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const CHROMIUM = process.env.VARNEL_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=user-gesture-required',
];

// "--name value" pairs from the command line; the names in `optional` may
// be missing.
function parseArgs(argv, names, optional = []) {
    const out = {};
    for (let i = 2; i < argv.length; i++) {
        const k = argv[i].replace(/^--/, '');
        if (names.includes(k) || optional.includes(k)) out[k] = argv[++i];
    }
    for (const n of names) if (!out[n]) throw new Error(`manca --${n}`);
    return out;
}

// Temporary folders (program copies, recordings of tens of MB, traces) and
// started programs are removed and killed when the test process ends, also
// when it ends by a failure.
const temporaries = [];
const children = new Set();
process.on('exit', () => {
    for (const c of children) { try { c.kill('SIGKILL'); } catch {} }
    for (const d of temporaries) { try { fs.rmSync(d, { recursive: true, force: true }); } catch {} }
});

function tempDir(prefix) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    temporaries.push(dir);
    return dir;
}

// A port that was free a moment ago on the loopback interface.
function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.unref();
        s.on('error', reject);
        s.listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; returns that value, or null
// when time runs out.
async function waitFor(fn, timeoutMs, stepMs = 100) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() >= end) return null;
        await sleep(stepMs);
    }
}

// A simulated pile-up; with `dx` (kHz) a preset scenario whose DX works there.
function makeRecording(sim, file, { seconds = 40, rate = 96000, centro = 14025, dx = null, preset = 'easy' } = {}) {
    const args = ['--out', file, '--seconds', String(seconds), '--rate', String(rate), '--centro', String(centro)];
    if (dx !== null) args.push('--preset', preset, '--dx', String(dx));
    return new Promise((resolve, reject) => {
        execFile(sim, args,
            { timeout: 240000 }, (err, stdout, stderr) => {
                if (err) reject(new Error(`varnel-sim: ${err.message}\n${stderr}`));
                else resolve(file);
            });
    });
}

// The program keeps its settings and log beside itself, so every test run
// gets its own folder with a copy of the executable and of the pages.
function install(varnel, resDir) {
    const dir = tempDir('varnel-page-');
    const exe = path.join(dir, path.basename(varnel));
    fs.copyFileSync(varnel, exe);
    fs.chmodSync(exe, 0o755);
    fs.cpSync(resDir, path.join(dir, 'res'), { recursive: true });
    return { dir, exe };
}

// Starts the program and resolves once it has printed its start line.
function startVarnel(exe, port, args = []) {
    return new Promise((resolve, reject) => {
        const stdin = fs.openSync('/dev/null', 'r');
        const proc = spawn(exe, [...args, '--no-browser', '--porta', String(port)], {
            cwd: path.dirname(exe),
            stdio: [stdin, 'pipe', 'pipe'],
        });
        fs.closeSync(stdin);
        children.add(proc);
        proc.on('exit', () => children.delete(proc));
        let out = '';
        let done = false;
        const expected = `Varnel 1.1: apri http://localhost:${port}/`;
        const timer = setTimeout(() => finish(new Error(`nessuna riga di avvio in 60 s:\n${out}`)), 60000);
        function finish(err) {
            if (done) return;
            done = true;
            clearTimeout(timer);
            if (err) { proc.kill('SIGKILL'); reject(err); } else resolve(handle);
        }
        const handle = {
            proc,
            port,
            url: `http://127.0.0.1:${port}/`,
            output: () => out,
            stop: () => new Promise((res) => {
                if (proc.exitCode !== null || proc.signalCode !== null) { res(); return; }
                proc.once('exit', () => res());
                proc.kill('SIGINT');
                setTimeout(() => proc.kill('SIGKILL'), 5000).unref();
            }),
        };
        const onData = (d) => {
            out += d.toString();
            if (out.includes(expected)) finish(null);
        };
        proc.stdout.on('data', onData);
        proc.stderr.on('data', onData);
        proc.on('exit', (code, sig) => finish(new Error(`il programma è uscito (${code ?? sig}) prima della riga di avvio:\n${out}`)));
    });
}

// The driver is loaded here, so that the page's unit tests run without it.
async function launchBrowser() {
    const { chromium } = require('playwright-core');
    return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

const SIZES = {
    desktop: { viewport: { width: 1600, height: 900 }, deviceScaleFactor: 1 },
    tablet: { viewport: { width: 820, height: 1180 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    landscape: { viewport: { width: 1024, height: 768 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
};

// Opens a page in a fresh context and records what it asks for and what
// travels on its WebSocket.
async function openPage(browser, url, { size = 'desktop', requests = [], init = null } = {}) {
    const context = await browser.newContext({ ...SIZES[size] });
    if (init) await context.addInitScript(init);
    const page = await context.newPage();
    const rec = { cfgs: [], statuses: [], sent: [], words: [], listen: [], piles: [], rowsMsgs: 0, audioMsgs: 0, errors: [], sockets: 0 };
    page.on('pageerror', (e) => rec.errors.push(e.message));
    // a refused WebSocket is the browser's own report while the program is
    // down (the restart test); anything else on the error console counts
    page.on('console', (m) => {
        if (m.type() === 'error' && !/^WebSocket connection to .* failed/.test(m.text())) rec.errors.push(m.text());
    });
    context.on('request', (r) => requests.push(r.url()));
    page.on('websocket', (ws) => {
        rec.sockets++;
        ws.on('framereceived', (f) => {
            const d = f.payload;
            if (typeof d === 'string') {
                let m;
                try { m = JSON.parse(d); } catch { return; }
                if (m.type === 'cfg') rec.cfgs.push(m);
                else if (m.type === 'status') rec.statuses.push(m.text);
                else if (m.type === 'ev') { rec.words.push(...m.words); rec.listen.push(...m.listen); }
                else if (m.type === 'pile') rec.piles.push(m);
            } else if (d[0] === 1) rec.rowsMsgs++;
            else if (d[0] === 2) rec.audioMsgs++;
        });
        ws.on('framesent', (f) => {
            try { rec.sent.push(JSON.parse(f.payload)); } catch { rec.sent.push(f.payload); }
        });
    });
    await page.goto(url);
    return { context, page, rec, lastCfg: () => rec.cfgs[rec.cfgs.length - 1] };
}

// The page's own counters.
function counters(page) {
    return page.evaluate(() => {
        const t = window.varnelTest;
        return { rows: t.rows, audioIn: t.audioIn, audioSamples: t.audioSamples, audioFill: t.audioFill,
                 words: t.words, listen: t.listen, labels: t.labels, connects: t.connects, tMax: t.tMax,
                 status: t.status, view: t.view(), center: t.cfg && t.cfg.center, fs: t.cfg && t.cfg.fs };
    });
}

// Waits until page p shows a ready cfg and more than a hundred rows; a
// failure carries the output of prog, the program the page is joined to.
async function waitForPicture(p, prog, timeoutMs = 30000) {
    const ok = await waitFor(async () => {
        const c = await counters(p.page);
        return c.rows > 100 && p.lastCfg() && p.lastCfg().ready;
    }, timeoutMs);
    assert.ok(ok, `no waterfall rows within ${timeoutMs / 1000} s; program output:\n${prog.output()}`);
}

// Waits for a cfg on page p that satisfies pred; null when none comes.
// The newest cfg the page received that satisfies pred, waiting for one.
// `since` (a count of cfgs, from cfgCount) leaves out the cfgs received
// before it: a state the page showed earlier must not stand for the answer
// to the command just sent.
function cfgWhere(p, pred, timeoutMs = 8000, since = 0) {
    return waitFor(() => p.rec.cfgs.slice(since).reverse().find(pred), timeoutMs);
}

const cfgCount = (p) => p.rec.cfgs.length;

// What the page suites start with: a copy of the program (installed beside
// its res/) playing a 60 s varnel-sim pile-up at 96 kHz whose DX works on
// dxKhz, and a headless browser. Returns {inst, recording, prog, browser,
// programArgs}, programArgs() being the arguments it was started with.
async function startRecordingProgram(args, { centroKhz, dxKhz }) {
    fs.mkdirSync(args.artifacts, { recursive: true });
    const inst = install(args.varnel, args.res);
    const recording = path.join(inst.dir, 'pileup.wav');
    await makeRecording(args.sim, recording, { seconds: 60, rate: 96000, centro: centroKhz, dx: dxKhz });
    const programArgs = () => [recording, '--centro', String(centroKhz), '--dx', String(dxKhz)];
    const prog = await startVarnel(inst.exe, await freePort(), programArgs());
    try {
        return { inst, recording, prog, browser: await launchBrowser(), programArgs };
    } catch (e) {
        await prog.stop();
        throw e;
    }
}

// Ends what startRecordingProgram started (either may be missing).
async function stopRecordingProgram(browser, prog) {
    if (browser) await browser.close();
    if (prog) await prog.stop();
}

module.exports = {
    parseArgs, tempDir, freePort, sleep, waitFor, makeRecording, install, startVarnel,
    launchBrowser, openPage, counters, SIZES, waitForPicture, cfgWhere, cfgCount, startRecordingProgram,
    stopRecordingProgram,
};
