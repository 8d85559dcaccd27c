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
const path = require('path');
const lib = require('./lib');

const args = lib.parseArgs(process.argv, ['varnel', 'sim', 'res', 'artifacts'], ['standins']);
const CENTRO_KHZ = 14025;
const DX_KHZ = 14026;

let browser;
let prog;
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

const waitForPicture = (p, timeoutMs) => lib.waitForPicture(p, prog, timeoutMs);

const { cfgWhere, cfgCount } = lib;
const sentDx = (p) => p.rec.sent.filter((c) => c.cmd === 'dx');

before(async () => {
    ({ prog, browser } = await lib.startRecordingProgram(args, { centroKhz: CENTRO_KHZ, dxKhz: DX_KHZ }));
});

after(() => lib.stopRecordingProgram(browser, prog));

// The strip's offset in CSS pixels (it slides down as rows come).
const stripY = (p) => p.page.evaluate(() => new DOMMatrixReadOnly(getComputedStyle(document.getElementById('scroll')).transform).m42);

// Seconds of history on screen, measured: the waterfall's height over the
// speed at which the picture slides, over windows of 2 s of wall clock until
// two running windows agree within 5 % (the scrolling clock settles in the
// first seconds after a join).
async function secondsOnScreen(p) {
    const h = (await p.page.locator('#wfbox').boundingBox()).height;
    const window = async () => {
        const y0 = await stripY(p);
        const t0 = Date.now();
        await lib.sleep(2000);
        return (await stripY(p) - y0) / ((Date.now() - t0) / 1000);
    };
    let last = await window();
    for (let i = 0; i < 8; i++) {
        const v = await window();
        if (Math.abs(v - last) <= 0.05 * Math.max(v, last)) return h / ((v + last) / 2);
        last = v;
    }
    return h / last;
}

const speedChoice = (p) => p.page.evaluate(() => {
    const sel = document.getElementById('wf-speed');
    return { value: sel.value, seconds: parseInt(sel.selectedOptions[0].textContent, 10),
             offered: [...sel.options].map((o) => o.value) };
});

describe('the page for an operator', { timeout: 600000 }, () => {
    test('the history on screen matches the chosen speed; the default shows a whole QSO cycle; the choice is kept', async () => {
        // the default: at least 30 s on a desktop, 20 s on a phone
        for (const [size, least] of [['desktop', 30], ['phone', 20]]) {
            const p = await open(size);
            await waitForPicture(p);
            const choice = await speedChoice(p);
            assert.ok(choice.seconds >= least, `${size}: the default shows ${choice.seconds} s, less than ${least} s`);
            const measured = await secondsOnScreen(p);
            assert.ok(Math.abs(measured - choice.seconds) <= 0.15 * choice.seconds,
                `${size}: ${measured.toFixed(1)} s on screen, the speed choice says ${choice.seconds} s`);
            await closeAll();
        }
        // one row per pixel, chosen, measured and remembered by the next visit
        const p = await open('desktop');
        await waitForPicture(p);
        await p.page.selectOption('#wf-speed', '1');
        const one = await speedChoice(p);
        const measured = await secondsOnScreen(p);
        assert.ok(Math.abs(measured - one.seconds) <= 0.15 * one.seconds,
            `one row a pixel: ${measured.toFixed(1)} s on screen, the choice says ${one.seconds} s`);
        // the picture below is painted again at the new speed, not left empty
        const lit = await p.page.evaluate(() => {
            const box = document.getElementById('wfbox').getBoundingClientRect();
            let n = 0;
            for (const cv of document.querySelectorAll('#tiles .tile canvas:first-child')) {
                const r = cv.getBoundingClientRect();
                if (r.bottom < box.bottom - 60 || r.top > box.bottom - 10) continue;
                const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
                for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
            }
            return n;
        });
        assert.ok(lit > 1000, `the bottom of the waterfall is empty after the speed change (${lit} pixels)`);
        const again = await open('desktop', { context: p.context });
        await waitForPicture(again);
        assert.equal((await speedChoice(again)).value, '1', 'the next visit forgot the chosen speed');
        // a damaged remembered value gives the default, not a broken page
        await again.page.evaluate(() => localStorage.setItem('varnel.velocita', '{"v":1,"d":"<b>"}'));
        const third = await open('desktop', { context: p.context });
        await waitForPicture(third);
        assert.ok((await speedChoice(third)).seconds >= 30, 'a damaged remembered speed was not replaced by the default');
        await closeAll();
    });

    test('the page opens on the DX and its window, and the next visit finds the zoom and position it left', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        const cfg = p.lastCfg();
        const v0 = (await lib.counters(p.page)).view;
        const upHi = Math.max(...cfg.up) * 1000;
        assert.ok(v0.lo < cfg.dx && v0.hi > cfg.dx + upHi, `opened on ${v0.lo}–${v0.hi} Hz, not on the DX ${cfg.dx} and its window`);
        assert.ok(v0.hi - v0.lo < cfg.fs / 2, 'opened on the whole band');
        // the operator zooms in on the callers
        const box = await p.page.locator('#wfbox').boundingBox();
        await p.page.mouse.move(box.x + box.width * 0.6, box.y + 100);
        await p.page.mouse.wheel(0, -400);
        const zoomed = await lib.waitFor(async () => { const v = (await lib.counters(p.page)).view; return v.hi - v.lo < 0.8 * (v0.hi - v0.lo) && v; }, 2000);
        assert.ok(zoomed, 'the wheel did not zoom');
        const kept = await lib.waitFor(() => p.page.evaluate(() => localStorage.getItem('varnel.vista')), 3000);
        assert.ok(kept, 'the view was not remembered');
        const again = await open('desktop', { context: p.context });
        await waitForPicture(again);
        const v1 = (await lib.counters(again.page)).view;
        assert.ok(Math.abs(v1.lo - zoomed.lo) < 1 && Math.abs(v1.hi - zoomed.hi) < 1,
            `the next visit shows ${v1.lo}–${v1.hi} Hz, not the ${zoomed.lo}–${zoomed.hi} Hz left`);
        // a hostile remembered view is not taken (the page that would write
        // its own view again is closed first)
        await again.page.evaluate(() => localStorage.setItem('varnel.vista', '{"v":1,"d":{"20":{"lo":1e300,"hi":"x"}}}'));
        await again.page.close();
        await p.page.close();
        const third = await open('desktop', { context: p.context });
        await waitForPicture(third);
        const v2 = (await lib.counters(third.page)).view;
        assert.ok(v2.lo < cfg.dx && v2.hi > cfg.dx + upHi, 'a damaged remembered view was not replaced by the DX view');
        await closeAll();
    });

    test('a status that answered one command gives way; the colours have floor and span', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        const lasting = await p.page.textContent('#status');
        assert.match(lasting, /^Riproduzione: /);
        await p.page.click('#save');
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#status')).startsWith('Memoria 20 m salvata'), 3000),
            'the answer to the save is not shown');
        // It gives way to the lasting status, or to a newer one (a 60 s
        // recording may restart meanwhile: "Registrazione: ricomincio da capo").
        assert.ok(await lib.waitFor(async () => {
            const now = await p.page.textContent('#status');
            return now === lasting || now.startsWith('Registrazione: ');
        }, 15000), `the save's answer still stands: ${await p.page.textContent('#status')}`);
        // the floor darkens the noise: fewer bright pixels at a high floor
        const bright = () => p.page.evaluate(() => {
            let n = 0;
            for (const cv of document.querySelectorAll('#tiles .tile canvas:first-child')) {
                const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
                for (let i = 0; i < d.length; i += 4) if (d[i + 3] && d[i] + d[i + 1] + d[i + 2] > 120) n++;
            }
            return n;
        });
        const before = await bright();
        await p.page.locator('#wf-floor').fill('120');
        const darker = await lib.waitFor(async () => { const n = await bright(); return n < 0.5 * before && n + 1; }, 3000);
        assert.ok(darker, `a floor of 120 left ${await bright()} bright pixels of ${before}`);
        assert.equal(await p.page.textContent('#zoom-dx'), 'Vai al DX');
        await closeAll();
    });

    test('bands outside the recording are shown so; undo brings the DX back after a band change', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        const dx0 = p.lastCfg().dx;
        assert.equal(await p.page.isDisabled('#undo'), true, 'undo offered before any change');
        // a 20 m recording 96 kHz wide: only the 20 m band's DX lies in it
        const out = await p.page.evaluate(() => [...document.querySelectorAll('#bands button.out')].map((b) => b.dataset.band));
        assert.deepEqual(out, ['160', '80', '40', '30', '17', '15', '12', '10']);
        assert.match(await p.page.getAttribute('#bands button[data-band="40"]', 'title'), /^Fuori dallo spettro ricevuto/);
        await p.page.click('#bands button[data-band="40"]');
        assert.ok(await cfgWhere(p, (c) => c.dx === 7005000), 'band 40 did not set its DX');
        const sinceUndo = cfgCount(p);
        await p.page.click('#undo');
        // the page's frames are seen a moment after the click
        const lastDx = () => p.rec.sent.filter((c) => c.cmd === 'dx').pop();
        await lib.waitFor(() => { const d = lastDx(); return d && d.hz === dx0; }, 2000);
        assert.deepEqual(lastDx(), { cmd: 'dx', hz: dx0 });
        assert.ok(await cfgWhere(p, (c) => c.dx === dx0 && c.band === '20', 8000, sinceUndo),
            `undo did not bring the DX back to ${dx0}`);
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#herodx')) === (dx0 / 1000).toFixed(2), 2000));
        assert.equal(await p.page.isDisabled('#undo'), true, 'undo is one step back, not more');
        await closeAll();
    });

    test('the nudge buttons and the keys send the right commands', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        const cfg = p.lastCfg();
        const bin = cfg.bw; // 46.875 Hz at 96000 Hz
        assert.equal(bin, 46.875);
        let expect = cfg.dx;
        const step = async (how, delta) => {
            expect = Math.round((expect + delta) * 10) / 10;
            const since = cfgCount(p);
            await how();
            const got = await lib.waitFor(() => { const d = sentDx(p).pop(); return d && d.hz === expect && d; }, 2000);
            assert.ok(got, `${how}: sent ${JSON.stringify(sentDx(p).pop())}, expected DX ${expect}`);
            assert.ok(await cfgWhere(p, (c) => c.dx === expect, 8000, since), `no cfg with DX ${expect}`);
        };
        // buttons: ±1 bin, ±10 Hz
        await step(() => p.page.click('#nudge-up'), 10);
        await step(() => p.page.click('#nudge-bin-up'), bin);
        await step(() => p.page.click('#nudge-dn'), -10);
        await step(() => p.page.click('#nudge-bin-dn'), -bin);
        // keys, with the focus on the page (not in a field)
        await p.page.locator('#wfbox').click({ position: { x: 5, y: 5 } });
        await step(() => p.page.keyboard.press('ArrowRight'), 10);
        await step(() => p.page.keyboard.press('Shift+ArrowLeft'), -bin);
        // two quick presses add up, before the first echo
        expect = Math.round((expect + 20) * 10) / 10;
        await p.page.keyboard.press('ArrowRight');
        await p.page.keyboard.press('ArrowRight');
        assert.ok(await cfgWhere(p, (c) => c.dx === expect), `two presses did not move the DX by 20 Hz to ${expect}`);
        // undo, one step back
        const before = expect;
        const sinceU = cfgCount(p);
        await p.page.keyboard.press('u');
        assert.ok(await cfgWhere(p, (c) => c.dx === before - 10, 8000, sinceU), 'u did not undo the last step');
        // in a field the arrows are the field's
        await p.page.focus('#dx-in');
        const n = sentDx(p).length;
        await p.page.keyboard.press('ArrowLeft');
        await p.page.keyboard.press('u');
        assert.equal(sentDx(p).length, n, 'keys typed in the DX field moved the DX');
        await p.page.locator('#wfbox').click({ position: { x: 5, y: 5 } });
        // zoom, whole band, back to the DX
        const v0 = (await lib.counters(p.page)).view;
        await p.page.keyboard.press('+');
        assert.ok(await lib.waitFor(async () => { const v = (await lib.counters(p.page)).view; return v.hi - v.lo < 0.6 * (v0.hi - v0.lo); }, 2000), '+ did not zoom in');
        await p.page.keyboard.press('t');
        assert.ok(await lib.waitFor(async () => { const v = (await lib.counters(p.page)).view; return v.hi - v.lo > 0.99 * cfg.fs; }, 2000), 't did not show the whole band');
        await p.page.keyboard.press('d');
        assert.ok(await lib.waitFor(async () => { const v = (await lib.counters(p.page)).view; return v.hi - v.lo < cfg.fs / 2 && v.lo < before && v.hi > before; }, 2000), 'd did not go back to the DX');
        // audio on and off
        await p.page.keyboard.press('a');
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#play')) === '■ Ferma audio', 3000), 'a did not start the audio');
        await p.page.keyboard.press('a');
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#play')) === '▶ Audio DX', 3000), 'a did not stop the audio');
        // the help lists the keys, Escape closes it
        await p.page.keyboard.press('?');
        assert.ok(await lib.waitFor(() => p.page.isVisible('#help'), 2000), '? did not open the help');
        assert.match(await p.page.textContent('#help'), /Ctrl\+Z/);
        await p.page.screenshot({ path: path.join(args.artifacts, 'page-help.png') });
        await p.page.keyboard.press('Escape');
        assert.ok(await lib.waitFor(async () => !(await p.page.isVisible('#help')), 2000), 'Escape did not close the help');
        await closeAll();
    });

    // Last: it stops the program.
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
