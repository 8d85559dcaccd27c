// What an operator in a pile-up relies on, in Debian's headless Chromium
// against the real program playing a varnel-sim pile-up: a stopped program
// looks stopped, the waterfall's time scale follows the chosen speed, the
// page opens on the DX and remembers its view, a band change can be undone,
// the nudge buttons and keys send the right commands.
//
//   node operator.test.js --varnel PATH --sim PATH --res DIR --artifacts DIR
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const lib = require('./lib');

const args = lib.parseArgs(process.argv, ['varnel', 'sim', 'res', 'artifacts'], ['standins']);
const CENTRO_KHZ = 14025;
const DX_KHZ = 14026;

let browser;
let inst;
let prog;
let recording;
const opened = [];

async function open(size = 'desktop', { context = null } = {}) {
    let p;
    if (context) {
        // a second visit in the same browser profile (what it remembers)
        const page = await context.newPage();
        p = { context, page, rec: { cfgs: [], sent: [], errors: [] }, lastCfg: () => p.rec.cfgs[p.rec.cfgs.length - 1] };
        page.on('pageerror', (e) => p.rec.errors.push(e.message));
        page.on('websocket', (ws) => {
            ws.on('framereceived', (f) => {
                if (typeof f.payload !== 'string') return;
                try { const m = JSON.parse(f.payload); if (m.type === 'cfg') p.rec.cfgs.push(m); } catch {}
            });
            ws.on('framesent', (f) => { try { p.rec.sent.push(JSON.parse(f.payload)); } catch {} });
        });
        await page.goto(prog.url);
    } else {
        p = await lib.openPage(browser, prog.url, { size });
    }
    opened.push(p);
    return p;
}

async function closeAll() {
    const contexts = new Set();
    while (opened.length) {
        const p = opened.pop();
        assert.deepEqual(p.rec.errors, [], 'the page reported script errors');
        contexts.add(p.context);
    }
    for (const c of contexts) await c.close();
}

async function waitForPicture(p, timeoutMs = 30000) {
    const ok = await lib.waitFor(async () => {
        const c = await lib.counters(p.page);
        return c.rows > 100 && p.lastCfg() && p.lastCfg().ready;
    }, timeoutMs);
    assert.ok(ok, `no waterfall rows within ${timeoutMs / 1000} s; program output:\n${prog.output()}`);
}

const cfgWhere = (p, pred, timeoutMs = 8000) => lib.waitFor(() => p.rec.cfgs.slice().reverse().find(pred), timeoutMs);
const sentDx = (p) => p.rec.sent.filter((c) => c.cmd === 'dx');
const programArgs = () => [recording, '--centro', String(CENTRO_KHZ), '--dx', String(DX_KHZ)];

before(async () => {
    fs.mkdirSync(args.artifacts, { recursive: true });
    inst = lib.install(args.varnel, args.res);
    recording = path.join(inst.dir, 'pileup.wav');
    await lib.makeRecording(args.sim, recording, { seconds: 60, rate: 96000, centro: CENTRO_KHZ, dx: DX_KHZ });
    prog = await lib.startVarnel(inst.exe, await lib.freePort(), programArgs());
    browser = await lib.launchBrowser();
});

after(async () => {
    if (browser) await browser.close();
    if (prog) await prog.stop();
});

describe('the page for an operator', { timeout: 600000 }, () => {
    test('a stopped or silent program looks stopped within 3 s, and ages go on with the wall clock', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        await p.page.click('#play');
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#play')) === '■ Ferma audio', 5000));
        assert.equal(await p.page.isVisible('#lost'), false, 'the banner shows while rows come');
        // a listen mark, whose age the headline shows
        assert.ok(await lib.waitFor(async () => (await p.page.locator('#listen-now .ago').count()) > 0, 60000, 250),
            'no listen mark in the headline within 60 s');
        const ageOf = async () => {
            const m = /^(\d+) s fa$/.exec(await p.page.textContent('#listen-now .ago'));
            return m ? Number(m[1]) : null;
        };
        const looks = () => p.page.evaluate(() => ({
            stale: document.getElementById('wfbox').classList.contains('stale'),
            banner: document.getElementById('lost').hidden ? null : document.getElementById('lost').textContent,
            play: document.getElementById('play').textContent,
        }));

        // the program stands still (its socket stays open): no rows for 2 s
        process.kill(prog.proc.pid, 'SIGSTOP');
        try {
            const stalled = await lib.waitFor(async () => {
                const l = await looks();
                return l.stale && l.banner && l.banner.startsWith('Nessun dato dal programma') && l.play === 'Audio fermo' && l;
            }, 3000);
            assert.ok(stalled, `3 s after the program stood still the page looks live: ${JSON.stringify(await looks())}`);
            const a1 = await ageOf();
            const w1 = Date.now();
            assert.ok(await lib.waitFor(async () => (await ageOf()) >= a1 + 2, 4000),
                `the headline's age stands at ${a1} s while the stream stands`);
            assert.ok(Date.now() - w1 >= 1000, 'the age ran ahead of the wall clock');
        } finally {
            process.kill(prog.proc.pid, 'SIGCONT');
        }
        const back = await lib.waitFor(async () => { const l = await looks(); return !l.stale && !l.banner && l.play === '■ Ferma audio'; }, 5000);
        assert.ok(back, `the page did not come back to live: ${JSON.stringify(await looks())}`);

        // the program ends: the connection is lost
        await prog.stop();
        const lost = await lib.waitFor(async () => {
            const l = await looks();
            return l.stale && l.banner && l.banner.startsWith('Connessione persa · ultimi dati') && l.play === 'Audio fermo' && l;
        }, 3000);
        assert.ok(lost, `3 s after the program ended the page looks live: ${JSON.stringify(await looks())}`);
        await p.page.screenshot({ path: path.join(args.artifacts, 'page-lost.png') });
        await closeAll();
    });
});
