// Measures how a page joins a 250000 Hz program over a slow link: a TCP
// relay on loopback passes the program's bytes to the browser at a set rate
// (20 Mbit/s by default, a busy home Wi-Fi) with a bounded window, as a
// real link pushes back on the sender. The program has run long enough to
// hold its full history. Printed, from the moment the page is opened: the
// first picture, the word and listen history, and how far the picture at
// the top edge runs behind the program, second by second. A benchmark: it
// fails only when the page shows nothing at all.
//
//   node join-slow.js --varnel PATH --sim PATH --res DIR --artifacts DIR [--mbit 20] [--seconds 15]
'use strict';

const fs = require('fs');
const net = require('net');
const path = require('path');
const lib = require('./lib');

const args = lib.parseArgs(process.argv, ['varnel', 'sim', 'res', 'artifacts'], ['mbit', 'seconds']);
const MBIT = Number(args.mbit || 20);
const SECONDS = Number(args.seconds || 15);
// bytes the link holds in flight before the sender has to wait: a Wi-Fi
// link's queue plus the receiver's window, about 0.1 s at 20 Mbit/s
const WINDOW = 256 * 1024;

// A relay on a free loopback port to `port`; the program's bytes go through
// at `bytesPerS`, the browser's at once.
async function slowRelay(port, bytesPerS) {
    const server = net.createServer((down) => {
        const up = net.connect(port, '127.0.0.1');
        const queue = [];
        let held = 0, budget = 0, last = Date.now();
        const tick = setInterval(() => {
            const now = Date.now();
            budget = Math.min(budget + ((now - last) / 1000) * bytesPerS, bytesPerS * 0.02);
            last = now;
            while (queue.length && budget >= 1) {
                const b = queue[0];
                const n = Math.min(b.length, Math.floor(budget));
                down.write(b.subarray(0, n));
                budget -= n;
                held -= n;
                if (n === b.length) queue.shift(); else queue[0] = b.subarray(n);
            }
            if (held < WINDOW && up.isPaused()) up.resume();
        }, 5);
        up.on('data', (b) => {
            queue.push(b);
            held += b.length;
            if (held >= WINDOW) up.pause();
        });
        down.on('data', (b) => up.write(b));
        const end = () => { clearInterval(tick); up.destroy(); down.destroy(); };
        up.on('close', end); down.on('close', end);
        up.on('error', end); down.on('error', end);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

async function main() {
    fs.mkdirSync(args.artifacts, { recursive: true });
    const inst = lib.install(args.varnel, args.res);
    const rec = path.join(inst.dir, 'pileup250.wav');
    await lib.makeRecording(args.sim, rec, { seconds: 30, rate: 250000, centro: 14025, dx: 14026, preset: 'contest' });
    const prog = await lib.startVarnel(inst.exe, await lib.freePort(), [rec, '--centro', '14025', '--dx', '14026']);
    const browser = await lib.launchBrowser();
    try {
        // a page straight on loopback follows the program's clock until the
        // history is full (30 s of rows) and gives the reference for it
        const direct = await lib.openPage(browser, prog.url, { size: 'desktop' });
        const full = await lib.waitFor(async () => (await lib.counters(direct.page)).tMax >= 32, 90000, 500);
        if (!full) throw new Error('the program did not reach 32 s of stream within 90 s');
        const ref = { t: (await lib.counters(direct.page)).tMax, w: Date.now() };
        await direct.context.close();
        const clock = () => ref.t + (Date.now() - ref.w) / 1000;

        const relay = await slowRelay(prog.port, (MBIT * 1e6) / 8);
        const context = await browser.newContext({ ...lib.SIZES.desktop });
        const page = await context.newPage();
        const t0 = Date.now();
        const at = () => (Date.now() - t0) / 1000;
        const marks = { cfg: null, rows: null, ev: null, words: null, listen: null };
        let bytes = 0;
        page.on('websocket', (ws) => ws.on('framereceived', (f) => {
            const d = f.payload;
            bytes += d.length;
            if (typeof d === 'string') {
                let m;
                try { m = JSON.parse(d); } catch { return; }
                if (m.type === 'cfg' && marks.cfg === null) marks.cfg = at();
                if (m.type === 'ev') {
                    if (marks.ev === null) marks.ev = at();
                    if (marks.words === null && m.words.length) marks.words = at();
                    if (marks.listen === null && m.listen.length) marks.listen = at();
                }
            } else if (d[0] === 1 && marks.rows === null) marks.rows = at();
        }));
        await page.goto(relay.url);
        const lags = [];
        let caughtUp = null;
        for (let i = 1; i <= SECONDS * 2; i++) {
            await lib.sleep(t0 + i * 500 - Date.now());
            const v = await page.evaluate(() => window.varnelTest.view());
            const lag = v.kShown > 0 ? clock() - v.kShown * 0.01 : Infinity;
            lags.push([at(), lag]);
            if (caughtUp === null && lag < 0.5) caughtUp = at();
        }
        await page.screenshot({ path: path.join(args.artifacts, 'join-slow.png') });
        await context.close();
        relay.close();
        const f = (x) => (x === null ? 'mai' : `${x.toFixed(1)} s`);
        console.log(`ingresso a 250 kHz su un collegamento di ${MBIT} Mbit/s: cfg ${f(marks.cfg)} · prime righe ${f(marks.rows)} · ` +
                    `storia di parole e ascolti ${f(marks.ev)} (prima parola ${f(marks.words)}, primo ascolto ${f(marks.listen)}) · ` +
                    `immagine entro 0,5 s dal programma ${f(caughtUp)} · ${(bytes / 1e6).toFixed(1)} MB in ${SECONDS} s`);
        console.log(`ritardo dell'immagine: ${lags.filter((x, i) => i % 2 === 1).map(([t, l]) => `${t.toFixed(0)} s: ${Number.isFinite(l) ? l.toFixed(1) : '—'}`).join(' · ')}`);
        fs.writeFileSync(path.join(args.artifacts, 'join-slow.json'),
            JSON.stringify({ mbit: MBIT, ...marks, caught_up: caughtUp, bytes, lags }, null, 1));
        if (marks.rows === null) throw new Error('no rows reached the page');
    } finally {
        await browser.close();
        await prog.stop();
    }
}

main().catch((e) => { console.error(e); process.exit(1); });
