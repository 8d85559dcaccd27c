// The page against the real program, in Debian's headless Chromium: a copy of
// varnel plays a varnel-sim pile-up recording on a free loopback port and the
// tests drive the page as an operator would.
//
//   node page.test.js --varnel PATH --sim PATH --res DIR --artifacts DIR [--standins DIR]
//
// The recording's DX works on the program's DX frequency (a varnel-sim
// preset), so the DX's own words, listen marks and audio all flow. The live
// receiver suite needs the simulated Perseus libraries (--standins) and is
// skipped without them. A last program is given a recording that does not
// exist, for the page's failure display.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('util');
const path = require('path');
const lib = require('./lib');

const args = lib.parseArgs(process.argv, ['varnel', 'sim', 'res', 'artifacts'], ['standins']);
const CENTRO_KHZ = 14025;
const DX_KHZ = 14026; // where the simulated DX works, and the program's DX
const ALLOWED_PATHS = new Set(['/', '/index.html', '/logo.png', '/favicon.ico', '/ws']);

let browser;
let inst;       // {dir, exe}
let prog;       // running program
let programArgs; // () => the program's arguments
const requests = [];
const opened = [];

async function open(size = 'desktop', { url = prog.url, init = null } = {}) {
    const p = await lib.openPage(browser, url, { size, requests, init });
    opened.push(p);
    return p;
}

async function closeAll() {
    while (opened.length) {
        const p = opened.pop();
        assert.deepEqual(p.rec.errors, [], 'the page reported script errors');
        await p.context.close();
    }
}

const waitForPicture = (p, timeoutMs) => lib.waitForPicture(p, prog, timeoutMs);

// The headline the page should show for what page p received: the newest of
// the checked marks and of the rise marks no checked mark covers.
function latestListenText(p, dx) {
    const checked = p.rec.piles.flatMap((m) => m.marks);
    const items = checked.concat(p.rec.listen.filter((l) => !checked.some((c) => Math.abs(c.t - l.t) < 0.5)));
    const latest = items.reduce((a, b) => (b.t > a.t ? b : a));
    const parts = latest.call ? [latest.call] : [];
    parts.push((latest.fa / 1000).toFixed(2), `up ${((latest.fa - dx) / 1000).toFixed(2)}`);
    return `ascolta su ${parts.join(' · ')}`;
}

const { cfgWhere, cfgCount } = lib;

before(async () => {
    ({ inst, prog, browser, programArgs } =
        await lib.startRecordingProgram(args, { centroKhz: CENTRO_KHZ, dxKhz: DX_KHZ }));
});

after(() => lib.stopRecordingProgram(browser, prog));

// Labels on a crowded band, on page p (tied to its waterfall and a pile-up).
async function crowdedLabels(p) {
    await waitForPicture(p);
    await p.page.click('#zoom-all');
    const list = await lib.waitFor(async () => {
        const l = await p.page.evaluate(() => window.varnelTest.labelList());
        return l.filter((x) => !x.shown).length >= 3 && l.filter((x) => x.shown).length >= 5 && l;
    }, 60000, 500);
    assert.ok(list, 'no crowd of labels within 60 s');
    const { boxes, view } = await p.page.evaluate(() => ({ boxes: window.varnelTest.labelBoxes(), view: window.varnelTest.view() }));
    const dpr = view.dpr;
    for (let i = 0; i < boxes.length; i++) {
        const a = boxes[i];
        // tied to its trace: the point is the word's frequency on this view, the box beside it
        const trace = ((a.fa - view.lo) / (view.hi - view.lo)) * view.wdev;
        assert.ok(Math.abs(a.xc - trace) < 0.5, `"${a.text}": drawn at x ${a.xc}, its trace is at ${trace}`);
        const reach = Math.min(Math.abs(a.x0 - a.xc), Math.abs(a.x1 - a.xc));
        assert.ok(reach <= 16 * dpr && (a.x0 >= a.xc || a.x1 <= a.xc), `"${a.text}" ${reach} px from its trace`);
        assert.ok(a.ky >= a.y && a.ky - a.y <= 3 * 20 * dpr, `"${a.text}" ${a.ky - a.y} lines from its own row`);
        assert.ok(a.x0 >= 0 && a.x1 <= view.wdev, `"${a.text}" runs off the waterfall`);
        for (let j = i + 1; j < boxes.length; j++) {
            const b = boxes[j];
            const cover = a.x0 < b.x1 && b.x0 < a.x1 && a.ky < b.ky + b.h && b.ky < a.ky + a.h;
            assert.ok(!cover, `"${a.text}" (${a.kind}) and "${b.text}" (${b.kind}) cover each other`);
        }
    }
    // the DX's own words outrank everything: none is left out
    const all = await p.page.evaluate(() => window.varnelTest.labelList());
    const dxLeftOut = all.filter((l) => l.kind === 'dx' && !l.shown && l.fa > view.lo && l.fa < view.hi);
    assert.deepEqual(dxLeftOut.map((l) => l.text), [], 'DX words left out on a crowded band');

    // a left-out label shows under the pointer, and under a finger's tap,
    // where its word began
    const peekText = () => p.page.evaluate(() => { const el = document.getElementById('peek'); return !el.hidden && el.textContent; });
    const cdp = await p.context.newCDPSession(p.page);
    const ways = {
        pointer: (at) => p.page.mouse.move(at.x, at.y),
        tap: async (at) => {
            await p.page.mouse.move(0, 0); // the pointer leaves: its list goes
            await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [at] });
            await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
        },
    };
    for (const [way, reveal] of Object.entries(ways)) {
        let found = null;
        for (let attempt = 0; attempt < 5 && !found; attempt++) {
            const target = await lib.waitFor(() => p.page.evaluate(() => {
                const t = window.varnelTest;
                const v = t.view();
                // device-pixel lines: rows are drawn v.rpp to a line
                const line = (k) => Math.floor(k / v.rpp);
                const top = line(v.kShown);
                const r = document.getElementById('wfbox').getBoundingClientRect();
                // a left-out label whose row is well inside the screen; the
                // picture moves on by about 3 rows while the pointer travels
                const l = t.labelList().find((x) => !x.shown && top - line(x.k) > 60 && top - line(x.k) < v.hdev - 60 &&
                                                  x.fa > v.lo && x.fa < v.hi);
                if (!l) return null;
                return { text: l.text, x: Math.round(r.left + ((l.fa - v.lo) / (v.hi - v.lo)) * v.wdev / v.dpr),
                         y: Math.round(r.top + (top + Math.ceil(3 / v.rpp) - line(l.k)) / v.dpr) };
            }), 30000, 200);
            if (!target) break;
            await reveal(target);
            const peek = await lib.waitFor(async () => { const x = await peekText(); return x && x.includes(target.text) && x; }, 2000);
            if (peek) found = peek;
        }
        assert.ok(found, `no left-out label listed under the ${way}`);
    }
    assert.equal(p.rec.sent.filter((c) => c.cmd === 'dx').length, 0, 'revealing labels sent a DX command');
}

describe('page against the running program', { timeout: 600000 }, () => {
    test('shows the status and a waterfall that is painted and scrolls', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        const c = await lib.counters(p.page);

        const cfg = p.lastCfg();
        const shown = await p.page.textContent('#status');
        assert.ok(shown.length > 0, 'status line empty');
        assert.equal(shown, c.status, 'status line differs from the last status text received');
        assert.equal(await p.page.textContent('#version'), '1.1');

        // It opens on the DX and its listening window, not on the whole band.
        const upHi = Math.max(...cfg.up) * 1000;
        assert.ok(c.view.lo < cfg.dx && c.view.hi > cfg.dx + upHi,
            `view ${c.view.lo}–${c.view.hi} Hz leaves out the DX ${cfg.dx} Hz or its window up to ${upHi} Hz`);
        assert.ok(c.view.hi - c.view.lo < 0.5 * cfg.fs, `view ${c.view.hi - c.view.lo} Hz wide: not zoomed on the DX`);
        // "Tutto": the full band on the kHz axis, from the cfg at 96000 Hz: bins
        // of 46.875 Hz, bin 0 centred at centre − 48000 Hz, 2048 bins.
        await p.page.click('#zoom-all');
        assert.equal(cfg.nbins, 2048);
        const lo = cfg.center - 48000 - 46.875 / 2;
        const full = await lib.waitFor(async () => { const v = (await lib.counters(p.page)).view; return Math.abs(v.lo - lo) < 1e-6 && v; }, 2000);
        assert.ok(full, `view starts at ${(await lib.counters(p.page)).view.lo}, expected ${lo}`);
        assert.ok(Math.abs(full.hi - (lo + 2048 * 46.875)) < 1e-6, `view ends at ${full.hi}`);

        // Rows keep coming while the test reads: at the slower speeds a
        // hundred rows are a few dozen lines, so wait for the picture to fill.
        const countPainted = () => p.page.evaluate(() => {
            let lit = 0;
            const colours = new Set();
            for (const cv of document.querySelectorAll('#tiles .tile canvas:first-child')) {
                const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
                for (let i = 0; i < d.length; i += 4) {
                    if (d[i + 3]) { lit++; if (colours.size < 50) colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]); }
                }
            }
            return { lit, colours: colours.size };
        });
        const painted = (await lib.waitFor(async () => { const x = await countPainted(); return x.lit > 100 * 1000 && x; }, 10000))
            || await countPainted();
        assert.ok(painted.lit > 100 * 1000, `only ${painted.lit} waterfall pixels painted`);
        assert.ok(painted.colours > 5, `waterfall has ${painted.colours} colours: flat, not a spectrum`);

        const box = p.page.locator('#wfbox');
        const shot1 = await box.screenshot();
        const k1 = (await lib.counters(p.page)).view.kShown;
        await lib.sleep(1000);
        const shot2 = await box.screenshot();
        const k2 = (await lib.counters(p.page)).view.kShown;
        assert.ok(!shot1.equals(shot2), 'the waterfall did not change in 1 s');
        assert.ok(k2 - k1 > 30, `the waterfall moved ${k2 - k1} rows in 1 s (100 rows/s expected)`);
        await closeAll();
    });

    test('decoded words and listen marks appear on the waterfall and in the panels', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        const got = await lib.waitFor(() => p.rec.words.length > 0, 45000, 250);
        assert.ok(got, 'no decoded word from the program within 45 s');
        const unique = new Set(p.rec.words.map((w) => `${w.t}|${w.f}|${w.w}`)).size;
        const c = await lib.waitFor(async () => { const x = await lib.counters(p.page); return x.words >= unique && x; }, 5000);
        assert.ok(c, 'the page did not take every decoded word it received');
        assert.ok(c.labels > 0, 'no word drawn on the waterfall');

        // the simulated DX works on the program's DX frequency: its words come marked dx
        const dxWords = await lib.waitFor(() => { const w = p.rec.words.filter((x) => x.dx); return w.length && w; }, 30000, 250);
        assert.ok(dxWords, "no word of the DX's own received in 30 s");
        const last = dxWords.reduce((a, b) => (b.t > a.t ? b : a));
        const ok = await lib.waitFor(async () => (await p.page.textContent('#dxtext')).includes(last.w), 3000);
        assert.ok(ok, `the DX text panel lacks the DX's latest word "${last.w}"`);

        const marks = await lib.waitFor(() => p.rec.listen.length > 0, 60000, 250);
        assert.ok(marks, 'no listen mark from the program within 60 s');
        // the latest mark, large: "ascolta su {call · }{kHz} · up {kHz above the DX}", the
        // checked mark of the pile reading where there is one, else the rise mark
        const shownRight = await lib.waitFor(async () => {
            const dx = p.lastCfg().dx;
            const want = latestListenText(p, dx);
            const text = await p.page.textContent('#listen-now');
            return text.startsWith(want) ? true : null;
        }, 3000);
        assert.ok(shownRight, `latest listen mark not shown: "${await p.page.textContent('#listen-now')}"`);
        const items = await p.page.locator('#listen-list li').count();
        assert.ok(items >= 1, 'listen history empty');
        await closeAll();
    });

    test('the callers list and the checked mark show at desktop, tablet and phone', async () => {
        for (const size of ['desktop', 'tablet', 'phone']) {
            const p = await open(size);
            await waitForPicture(p);
            // the welcome brings the pile reading so far; live messages follow
            const listed = await lib.waitFor(() => p.rec.piles.some((m) => m.callers.length > 0), 60000, 250);
            assert.ok(listed, `${size}: no caller listed by the program within 60 s`);
            const shown = await lib.waitFor(async () => {
                const texts = await p.page.locator('#callers-list li:not(.grp) .call').allTextContents();
                const calls = new Set(p.rec.piles.flatMap((m) => m.callers.map((c) => c.call)));
                return texts.length > 0 && texts.every((t) => calls.has(t)) ? texts : null;
            }, 3000);
            assert.ok(shown, `${size}: the callers panel does not show the calls received`);
            assert.equal(await p.page.locator('#callers-empty').isHidden(), true);
            // the panel is laid out inside the page's width, below the listen panel
            const panel = await p.page.locator('#p-callers').boundingBox();
            const listen = await p.page.locator('#p-listen').boundingBox();
            const width = lib.SIZES[size].viewport.width;
            assert.ok(panel && panel.width > 150 && panel.x >= 0 && panel.x + panel.width <= width + 1,
                      `${size}: callers panel at ${JSON.stringify(panel)}`);
            // below the listen panel, or beside it where the layout has two columns
            const clear = panel.y >= listen.y + listen.height - 1 || panel.x >= listen.x + listen.width - 1 ||
                panel.x + panel.width <= listen.x + 1;
            assert.ok(clear, `${size}: callers panel over the listen panel`);
            const item = await p.page.locator('#callers-list li:not(.grp)').first().textContent();
            assert.match(item, /\d{5}\.\d\d · up -?\d+\.\d\d.*×\d+/, `${size}: caller item "${item}"`);

            // once a report over has been read, the headline names its call and says how sure it is
            const marked = await lib.waitFor(() => p.rec.piles.some((m) => m.marks.length > 0), 60000, 250);
            assert.ok(marked, `${size}: no checked mark from the program within 60 s`);
            const right = await lib.waitFor(async () => {
                const text = await p.page.textContent('#listen-now');
                const latest = p.rec.piles.flatMap((m) => m.marks).reduce((a, b) => (b.t > a.t ? b : a));
                const want = latestListenText(p, p.lastCfg().dx);
                const sure = latest.from === 'confirmed' ? 'confermato' : 'non confermato';
                return text.startsWith(want) && text.includes(sure) ? text : null;
            }, 3000);
            assert.ok(right, `${size}: headline "${await p.page.textContent('#listen-now')}"`);
            const box = await p.page.locator('#listen-now').boundingBox();
            assert.ok(box.x + box.width <= lib.SIZES[size].viewport.width + 1, `${size}: headline overflows the page`);
            await p.page.screenshot({ path: path.join(args.artifacts, `callers-${size}.png`) });
            await closeAll();
        }
    });

    test('a double click on the waterfall sets the DX; a drag only pans', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        const box = await p.page.locator('#wfbox').boundingBox();
        await p.page.click('#zoom-all');
        const view = (await lib.counters(p.page)).view;

        // the wheel zooms in around the pointer, a drag pans; neither sends anything
        await p.page.mouse.move(box.x + box.width / 2, box.y + 200);
        await p.page.mouse.wheel(0, -500);
        const zoomed = await lib.waitFor(async () => {
            const v = (await lib.counters(p.page)).view;
            return v.hi - v.lo < 0.8 * (view.hi - view.lo) && v;
        }, 2000);
        assert.ok(zoomed, 'the wheel did not zoom in');
        await p.page.mouse.move(box.x + 300, box.y + 200);
        await p.page.mouse.down();
        await p.page.mouse.move(box.x + 450, box.y + 210, { steps: 8 });
        await p.page.mouse.up();
        await lib.sleep(300);
        const panned = (await lib.counters(p.page)).view;
        assert.ok(panned.lo < zoomed.lo - 1, 'dragging right did not move the view to lower frequencies');
        assert.equal(p.rec.sent.filter((c) => c.cmd === 'dx').length, 0, 'a drag sent a DX command');
        await p.page.click('#zoom-all');

        const cfg = p.lastCfg();
        const target = cfg.center + 20000;
        const x = box.x + ((target - view.lo) / (view.hi - view.lo)) * box.width;
        await p.page.mouse.dblclick(x, box.y + box.height / 2);
        const sent = await lib.waitFor(() => p.rec.sent.find((c) => c.cmd === 'dx'), 3000);
        assert.ok(sent, 'double click sent no dx command');
        assert.deepEqual(Object.keys(sent), ['cmd', 'hz']);
        const tol = 8 * ((view.hi - view.lo) / box.width) + 2 * cfg.bw; // the gesture may snap to a trace nearby
        assert.ok(Math.abs(sent.hz - target) <= tol, `dx ${sent.hz} Hz too far from the clicked ${target} Hz`);

        const echoed = await cfgWhere(p, (c) => c.dx === sent.hz);
        assert.ok(echoed, 'no cfg with the new DX came back');
        const want = (sent.hz / 1000).toFixed(2);
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#herodx')) === want, 2000),
            `DX shown as ${await p.page.textContent('#herodx')}, expected ${want}`);
        assert.equal(await p.page.inputValue('#dx-in'), want);
        await closeAll();
    });

    test('on touch a long press sets the DX and a tap does not', async () => {
        const p = await open('phone');
        await waitForPicture(p);
        const box = await p.page.locator('#wfbox').boundingBox();
        const cdp = await p.context.newCDPSession(p.page);
        const at = { x: Math.round(box.x + box.width * 0.7), y: Math.round(box.y + box.height / 2) };
        const touch = async (holdMs) => {
            await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [at] });
            if (holdMs) await lib.sleep(holdMs);
            await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
        };
        await touch(0); // a tap: the finger lifted at once (no sleep, so a busy machine cannot stretch it)
        await lib.sleep(900);
        assert.equal(p.rec.sent.filter((c) => c.cmd === 'dx').length, 0, 'a short tap sent a DX command');
        await touch(1000);
        const sent = await lib.waitFor(() => p.rec.sent.find((c) => c.cmd === 'dx'), 3000);
        assert.ok(sent, 'a long press sent no dx command');
        assert.ok(Number.isFinite(sent.hz));
        await closeAll();
    });

    test('band, save, filter, sensitivity, window and DX field change the cfg seen by a second page', async (t) => {
        const a = await open('desktop');
        const b = await open('tablet');
        await waitForPicture(a);
        await waitForPicture(b);
        const sentBy = (p, cmd) => p.rec.sent.filter((c) => c.cmd === cmd);
        // the command as it left the page (seen on the socket, not in the page)
        const sends = async (p, expected) => {
            const same = () => { const last = sentBy(p, expected.cmd).pop(); return last && isDeepStrictEqual(last, expected); };
            assert.ok(await lib.waitFor(same, 2000),
                `the page sent ${JSON.stringify(sentBy(p, expected.cmd).pop())}, expected ${JSON.stringify(expected)}`);
        };
        const bandButton = (p, name) => p.page.locator(`#bands button[data-band="${name}"]`);

        await t.test('band', async () => {
            await bandButton(a, '40').click();
            await sends(a, { cmd: 'band', band: '40' });
            const c = await cfgWhere(b, (x) => x.band === '40' && x.dx === 7005000);
            assert.ok(c, 'the second page saw no cfg with band 40 and its DX');
            assert.ok(await lib.waitFor(async () => (await bandButton(b, '40').getAttribute('aria-pressed')) === 'true', 2000),
                'the second page does not mark band 40 as current');
            assert.equal(await b.page.textContent('#herodx'), '7005.00');
            const since = cfgCount(b);
            await bandButton(a, '20').click();
            assert.ok(await cfgWhere(b, (x) => x.band === '20' && x.dx === 14025000, 8000, since), 'band 20 not applied');
        });

        await t.test('DX field', async () => {
            await a.page.fill('#dx-in', '14026,5');
            await a.page.press('#dx-in', 'Enter');
            await sends(a, { cmd: 'dx', hz: 14026500 });
            const c = await cfgWhere(b, (x) => x.dx === 14026500);
            assert.ok(c, 'the second page saw no cfg with the typed DX');
            assert.ok(await lib.waitFor(async () => (await b.page.inputValue('#dx-in')) === '14026.50', 2000));
        });

        await t.test('save', async () => {
            await a.page.click('#save');
            await sends(a, { cmd: 'save' });
            const c = await cfgWhere(b, (x) => x.bands && x.bands['20'] && x.bands['20'].pred === undefined);
            assert.ok(c, 'the second page saw no cfg with the memory of band 20');
            assert.deepEqual(c.bands['20'], { centro: 14025000, dx: 14026500 });
            assert.ok(await lib.waitFor(async () => (await bandButton(b, '20').getAttribute('class') || '').includes('mem'), 2000),
                'the second page does not show the stored memory of band 20');
            // what a save says reaches every page, the other one included
            for (const [pg, who] of [[a, 'saving'], [b, 'second']]) {
                assert.ok(await lib.waitFor(async () => (await pg.page.textContent('#status')) ===
                    'Memoria 20 m salvata: centro 14025.0 · DX 14026.50 kHz', 3000), `save status not shown on the ${who} page`);
            }
        });

        await t.test('filter', async () => {
            await a.page.click('#bw-seg button:text-is("200")');
            await sends(a, { cmd: 'bw', hz: 200 });
            const c = await cfgWhere(b, (x) => x.bw_rx === 200);
            assert.ok(c, 'the second page saw no cfg with the new filter');
            assert.ok(await lib.waitFor(async () => (await b.page.textContent('#bw-val')) === '200 Hz', 2000));
            assert.match(await b.page.locator('#bw-seg button:text-is("200")').getAttribute('class'), /cur/);
        });

        await t.test('sensitivity', async () => {
            // the slider starts at the program's value (5.0 by default); four steps of 0.5 up
            await a.page.focus('#snr-in');
            const start = Number(await a.page.inputValue('#snr-in'));
            for (let i = 0; i < 4; i++) await a.page.keyboard.press('ArrowRight');
            const want = start + 2;
            assert.ok(await lib.waitFor(() => (sentBy(a, 'snr').pop() || {}).v === want, 2000),
                `last snr command ${JSON.stringify(sentBy(a, 'snr').pop())}, expected v ${want}`);
            const c = await cfgWhere(b, (x) => x.snr === want);
            assert.ok(c, 'the second page saw no cfg with the new sensitivity');
            assert.ok(await lib.waitFor(async () => Number(await b.page.inputValue('#snr-in')) === want, 2000));
        });

        await t.test('listening window', async () => {
            await a.page.fill('#up-lo', '5');
            await a.page.fill('#up-hi', '1');
            await a.page.click('#up-set');
            await sends(a, { cmd: 'up', lo: 1, hi: 5 });
            const c = await cfgWhere(b, (x) => Array.isArray(x.up) && x.up[0] === 1 && x.up[1] === 5);
            assert.ok(c, 'the second page saw no cfg with the new window');
            assert.ok(await lib.waitFor(async () => (await b.page.inputValue('#up-hi')) === '5', 2000));
        });

        // a recording cannot be retuned: the page offers no centre change then
        assert.equal(await a.page.isDisabled('#lo-set'), true);
        assert.equal(await a.page.isHidden('#perseus'), true);
        await closeAll();
    });

    // Two ways to the speakers: an AudioWorklet where the page is a secure
    // context (localhost), a ScriptProcessor where it is not (a tablet on
    // plain http); the second page is told to take that one.
    for (const [name, init] of [['AudioWorklet', null], ['ScriptProcessor', 'window.varnelNoWorklet = true;']]) {
        test(`audio samples reach the audio graph after the play button (${name})`, async () => {
            const p = await open('desktop', { init });
            await waitForPicture(p);
            assert.ok(await lib.waitFor(() => p.rec.audioMsgs > 0, 10000), 'no audio message from the program in 10 s');
            assert.equal((await lib.counters(p.page)).audioSamples, 0, 'audio played before any gesture');
            await p.page.click('#play');
            const c = await lib.waitFor(async () => { const x = await lib.counters(p.page); return x.audioSamples > 8000 && x; }, 15000);
            assert.ok(c, 'no audio sample reached the audio graph within 15 s of pressing play');
            assert.ok(c.audioFill <= 0.3, `audio buffer holds ${c.audioFill} s, more than 0.3 s behind live`);
            assert.equal(await p.page.textContent('#play'), '■ Ferma audio');
            assert.equal(await p.page.evaluate(() => window.varnelTest.audioPath), name);
            await p.page.click('#play');
            const stopped = (await lib.counters(p.page)).audioSamples;
            await lib.sleep(1000);
            assert.ok((await lib.counters(p.page)).audioSamples - stopped < 2000, 'audio goes on after stop');
            await closeAll();
        });
    }

    // What an operator needs during a QSO: on a landscape tablet and on the
    // desktop all of it on the first screen; on a portrait tablet and a phone
    // the page scrolls to it, but nothing runs off the side or under
    // something else.
    test('layouts at phone, portrait tablet, landscape tablet and desktop size', async () => {
        const QSO = ['#hero', '#wfbox', '#p-listen', '#p-callers', '#p-dxtext'];
        for (const size of ['phone', 'tablet', 'landscape', 'desktop']) {
            const p = await open(size);
            await waitForPicture(p);
            // a listen mark, so the headline shows its frequency and age
            assert.ok(await lib.waitFor(async () => (await p.page.$$('#listen-now .ago')).length > 0, 45000, 250),
                `${size}: no listen mark in the headline within 45 s`);
            await lib.waitFor(async () => (await lib.counters(p.page)).labels > 3, 8000);
            const oneScreen = size === 'landscape' || size === 'desktop';
            await p.page.screenshot({ path: path.join(args.artifacts, `page-${size}.png`), fullPage: !oneScreen });
            const m = await p.page.evaluate((ids) => {
                window.scrollTo(0, 0);
                const box = (el) => { const r = el.getBoundingClientRect(); return { id: el.id || el.className, l: r.left, r: r.right, t: r.top, b: r.bottom }; };
                return {
                    w: window.innerWidth, h: window.innerHeight,
                    overflow: document.documentElement.scrollWidth - window.innerWidth,
                    qso: ids.map((id) => box(document.querySelector(id))),
                    panels: [...document.querySelectorAll('#side > .panel')].map(box),
                    hero: [...document.querySelectorAll('#hero .hero-dx, #listen-now .big, #listen-now .ago, #play')].map(box),
                    small: [...document.querySelectorAll('button')].filter((b) => b.offsetParent !== null)
                        .filter((b) => { const r = b.getBoundingClientRect(); return r.height < 40 || r.width < 40; })
                        .map((b) => b.id || b.textContent),
                };
            }, QSO);
            const overlap = (a, b) => a.l < b.r - 0.5 && b.l < a.r - 0.5 && a.t < b.b - 0.5 && b.t < a.b - 0.5;
            assert.ok(m.overflow <= 0, `${size}: the page is ${m.overflow} px wider than the screen`);
            assert.deepEqual(m.small, [], `${size}: buttons too small for a finger`);
            for (const e of [...m.hero, ...m.panels]) {
                assert.ok(e.l >= -0.5 && e.r <= m.w + 0.5, `${size}: ${e.id} runs off the side (${e.l}…${e.r} of ${m.w} px)`);
            }
            for (let i = 0; i < m.hero.length; i++) {
                for (let j = i + 1; j < m.hero.length; j++) {
                    assert.ok(!overlap(m.hero[i], m.hero[j]), `${size}: ${m.hero[i].id} and ${m.hero[j].id} cover each other in the headline`);
                }
            }
            // panels one above the other in a column sit 10 px apart, no gap opens between them
            for (const a of m.panels) {
                const below = m.panels.filter((b) => b !== a && b.t >= a.b - 0.5 && b.l < a.r && a.l < b.r)
                    .sort((x, y) => x.t - y.t)[0];
                if (below) assert.ok(below.t - a.b <= 12.5, `${size}: ${below.t - a.b} px gap under ${a.id}`);
            }
            if (size === 'phone') {
                const widths = m.panels.map((e) => Math.round(e.r - e.l));
                assert.ok(Math.max(...widths) - Math.min(...widths) <= 1, `phone: panels of different widths ${widths}`);
            }
            if (oneScreen) {
                for (const e of m.qso) {
                    assert.ok(e.t >= -0.5 && e.b <= m.h + 0.5 && e.l >= -0.5 && e.r <= m.w + 0.5,
                        `${size}: ${e.id} is not inside the ${m.w}×${m.h} screen (${e.l}…${e.r} × ${e.t}…${e.b})`);
                    assert.ok(e.b - e.t >= 40, `${size}: ${e.id} squeezed to ${e.b - e.t} px`);
                }
            }
        }
        await closeAll();
    });

    // A crowded band: a contest pile-up, and the whole 96 kHz on a tablet's
    // screen puts it into a few dozen pixels.
    test('labels on a crowded band do not cover each other, each tied to its trace, the left-out ones under the pointer', async () => {
        const crowd = path.join(inst.dir, 'contest.wav');
        await lib.makeRecording(args.sim, crowd, { seconds: 40, rate: 96000, centro: CENTRO_KHZ, dx: DX_KHZ, preset: 'contest' });
        const busy = await lib.startVarnel(inst.exe, await lib.freePort(), [crowd, '--centro', String(CENTRO_KHZ), '--dx', String(DX_KHZ)]);
        try {
            // its requests go to another port: kept apart from those checked below
            const p = await lib.openPage(browser, busy.url, { size: 'landscape', requests: [] });
            opened.push(p);
            await crowdedLabels(p);
        } finally {
            await closeAll();
            await busy.stop();
        }
    });

    // The program has run for more than the 30 s its history holds: the
    // welcome brings the newest 200 rows, and the page asks for the rest, a
    // piece at a time, until it holds as many rows as it keeps (2048).
    test('a new page gets the present first and then fetches the past piece by piece', async () => {
        const first = await open('phone');
        assert.ok(await lib.waitFor(async () => (await lib.counters(first.page)).tMax >= 32, 60000, 500),
            'the program did not reach 32 s of stream');
        await closeAll();
        // within 5 s: live rows alone would bring some 500
        const p = await open('desktop');
        const full = await lib.waitFor(async () => (await lib.counters(p.page)).rows >= 2048, 5000, 100);
        assert.ok(full, `the page holds ${(await lib.counters(p.page)).rows} rows, not the 2048 it keeps`);
        const asked = p.rec.sent.filter((c) => c.cmd === 'storia');
        // 2048 rows less the first 200, at most 200 a piece
        assert.ok(asked.length >= 9, `${asked.length} pieces asked for`);
        for (let i = 1; i < asked.length; i++) {
            assert.ok(asked[i].prima < asked[i - 1].prima, 'each piece asked for lies before the one before it');
        }
        assert.ok(p.rec.statuses.every((t) => !t.startsWith('Comando storia')), 'a storia command was refused');
        await closeAll();
    });

    test('the page reconnects by itself after the program restarts, audio included', async () => {
        const p = await open('desktop');
        await waitForPicture(p);
        assert.match(await p.page.getAttribute('#conn', 'class'), /\bon\b/);
        await p.page.click('#play');
        await prog.stop();
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#conntext')).startsWith('non connesso'), 10000),
            'the page does not show the lost connection');
        prog = await lib.startVarnel(inst.exe, prog.port, programArgs());
        const back = await lib.waitFor(async () => {
            const c = await lib.counters(p.page);
            return c.connects >= 2 && c.rows > 50 && (await p.page.textContent('#conntext')) === 'in linea';
        }, 20000);
        assert.ok(back, 'the page did not reconnect and show rows within 20 s of the restart');
        assert.equal((await lib.counters(p.page)).connects, 2, 'the page opened more than one new connection');
        const before = (await lib.counters(p.page)).audioSamples;
        assert.ok(await lib.waitFor(async () => (await lib.counters(p.page)).audioSamples > before + 8000, 10000),
            'the audio did not resume after the reconnection');
        await closeAll();
    });

    test('the page requests nothing but the four paths', () => {
        assert.ok(requests.length > 0);
        const base = new URL(prog.url);
        const bad = requests.filter((u) => {
            if (u.startsWith('blob:') || u.startsWith('data:')) return false;
            const url = new URL(u);
            return url.host !== base.host || !ALLOWED_PATHS.has(url.pathname) || url.search !== '';
        });
        assert.deepEqual(bad, [], 'requests outside "/", "/index.html", "/logo.png", "/favicon.ico", "/ws"');
    });
});

describe('page with a live receiver (the simulated Perseus libraries)', { timeout: 300000 }, () => {
    let live;
    before(async () => {
        if (!args.standins) return;
        const liveInst = lib.install(args.varnel, args.res);
        live = await lib.startVarnel(liveInst.exe, await lib.freePort(), ['--cartella', args.standins]);
        if (!browser) browser = await lib.launchBrowser();
    });
    after(async () => { if (live) await live.stop(); });

    test('centre, band, I/Q swap, receiver window and sampling rate reach the program and a second page', async (t) => {
        if (!args.standins) { t.skip('nessuna cartella di librerie Perseus simulate (--standins)'); return; }
        const a = await open('desktop', { url: live.url });
        const b = await open('phone', { url: live.url });
        await waitForPicture(a);
        await waitForPicture(b);
        assert.equal(a.lastCfg().src, 'perseus');
        assert.equal(await a.page.isVisible('#perseus'), true, 'no receiver controls for a live source');
        assert.equal(await a.page.isDisabled('#lo-set'), false);
        assert.equal(await a.page.inputValue('#rate'), String(a.lastCfg().rate_sel));
        const sent = (p, cmd) => lib.waitFor(() => p.rec.sent.filter((c) => c.cmd === cmd).pop(), 2000);
        // rows drawn since the page took the new cfg (the page counts from its last reset)
        const rowsAgain = (p, pred) =>
            lib.waitFor(async () => { const c = await lib.counters(p.page); return pred(c) && c.rows > 50; }, 15000);

        await t.test('centre', async () => {
            await a.page.fill('#lo-in', '14035');
            await a.page.press('#lo-in', 'Enter');
            assert.deepEqual(await sent(a, 'lo'), { cmd: 'lo', hz: 14035000 });
            assert.ok(await cfgWhere(b, (c) => c.center === 14035000, 10000), 'the retune reached no second page');
            assert.ok(await lib.waitFor(async () => (await b.page.inputValue('#lo-in')) === '14035.0', 2000));
            assert.ok(await rowsAgain(b, (x) => x.center === 14035000), 'no waterfall after the retune');
            const v = (await lib.counters(b.page)).view;
            assert.ok(v.lo < 14035000 && v.hi > 14035000, 'the second page does not show the new centre');
        });

        await t.test('band with a live receiver', async () => {
            await a.page.locator('#bands button[data-band="15"]').click();
            const c = await cfgWhere(b, (x) => x.center === 21035000 && x.dx === 21025000 && x.band === '15', 10000);
            assert.ok(c, 'band 15 did not retune the receiver and set the DX');
        });

        await t.test('I/Q swap', async () => {
            await a.page.check('#swap');
            assert.deepEqual(await sent(a, 'swap'), { cmd: 'swap', on: true });
            assert.ok(await cfgWhere(b, (c) => c.swap === true), 'swap not in the cfg of the second page');
            assert.ok(await lib.waitFor(() => b.page.isChecked('#swap'), 2000), 'the second page does not show the swap');
        });

        await t.test('receiver window', async () => {
            await a.page.click('#gui');
            assert.deepEqual(await sent(a, 'gui'), { cmd: 'gui' });
            const text = "Con il driver diretto non c'è la finestra del Perseus: usa i comandi della pagina";
            assert.ok(await lib.waitFor(async () => (await b.page.textContent('#status')) === text, 5000),
                `status on the second page: ${await b.page.textContent('#status')}`);
        });

        await t.test('sampling rate', async () => {
            await a.page.selectOption('#rate', '48000');
            assert.deepEqual(await sent(a, 'rate'), { cmd: 'rate', hz: 48000 });
            const c = await cfgWhere(b, (x) => x.rate_sel === 48000 && Math.abs(x.fs - 48076.92) < 0.5, 15000);
            assert.ok(c, 'the second page saw no cfg at the new rate');
            assert.equal(c.nbins, 1024);
            assert.ok(await rowsAgain(b, (x) => Math.abs(x.fs - 48076.92) < 0.5), 'no waterfall at the new rate');
            assert.equal(await b.page.inputValue('#rate'), '48000');
        });
        await closeAll();
    });
});

describe('page when the program cannot start its source', { timeout: 120000 }, () => {
    let broken;
    before(async () => {
        const brokenInst = lib.install(args.varnel, args.res);
        broken = await lib.startVarnel(brokenInst.exe, await lib.freePort(),
            [path.join(brokenInst.dir, 'manca.wav'), '--centro', String(CENTRO_KHZ)]);
        if (!browser) browser = await lib.launchBrowser();
    });
    after(async () => { if (broken) await broken.stop(); });

    test('the page says why there is no waterfall', async () => {
        const p = await open('phone', { url: broken.url });
        const cfg = await lib.waitFor(() => p.lastCfg(), 10000);
        assert.ok(cfg, 'no cfg from the program');
        assert.equal(cfg.ready, false);
        assert.match(cfg.status, /^Errore: /);
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#status')) === cfg.status, 3000),
            `status line: ${await p.page.textContent('#status')}`);
        assert.match(await p.page.getAttribute('#status', 'class'), /\berr\b/, 'the error is not marked as one');
        assert.equal(await p.page.isVisible('#wfmsg'), true);
        assert.ok((await p.page.textContent('#wfmsg')).includes(cfg.status), 'the waterfall area does not say why it is empty');
        assert.equal(await p.page.textContent('#herodx'), '—');
        await closeAll();
    });
});
