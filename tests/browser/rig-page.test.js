// The page's transceiver controls against the real program and the real
// rigctld (Hamlib's dummy radio), in Debian's headless Chromium: "TX qui" on
// a listen mark and in the waterfall's menu reaches the radio, "Segui la
// radio" sends its command, and the header shows the radio's state.
//
//   node rig-page.test.js --varnel PATH --sim PATH --res DIR --artifacts DIR
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const net = require('net');
const path = require('path');
const fs = require('fs');
const lib = require('./lib');

const args = lib.parseArgs(process.argv, ['varnel', 'sim', 'res', 'artifacts'], []);
const CENTRO_KHZ = 14025;
const DX_KHZ = 14026;

let browser, prog, rigd, rigPort;

// One command to rigctld on a connection of its own; its first answer line.
function ask(command) {
    return new Promise((resolve) => {
        const s = net.connect(rigPort, '127.0.0.1');
        let buf = '';
        const done = (v) => { s.destroy(); resolve(v); };
        s.setTimeout(3000, () => done(null));
        s.on('error', () => done(null));
        s.on('connect', () => s.write(`${command}\n`));
        s.on('data', (d) => { buf += d; const i = buf.indexOf('\n'); if (i >= 0) done(buf.slice(0, i)); });
    });
}

// The overlay's pixel [r, g, b, a] at frequency hz, `down` of the way down
// the waterfall (0: its top row).
function overlayPixel(p, hz, down) {
    return p.page.evaluate(({ hz, down }) => {
        const v = window.varnelTest.view();
        const x = Math.round(((hz - v.lo) / (v.hi - v.lo)) * v.wdev);
        const y = Math.min(v.hdev - 1, Math.max(1, Math.round(down * v.hdev)));
        return [...document.getElementById('ovl').getContext('2d').getImageData(x, y, 1, 1).data];
    }, { hz, down });
}

before(async () => {
    fs.mkdirSync(args.artifacts, { recursive: true });
    const inst = lib.install(args.varnel, args.res);
    const recording = path.join(inst.dir, 'pileup.wav');
    // A contest pile-up whose DX tunes up: its habit shows in its marks
    // within the first minute or so, before the recording starts over.
    await lib.makeRecording(args.sim, recording, { seconds: 150, rate: 96000, centro: CENTRO_KHZ, dx: DX_KHZ, preset: 'contest' });
    rigPort = await lib.freePort();
    rigd = spawn('rigctld', ['-m', '1', '-T', '127.0.0.1', '-t', String(rigPort)], { stdio: 'ignore' });
    assert.ok(await lib.waitFor(async () => (await ask('f')) !== null, 10000, 100), 'rigctld did not start');
    prog = await lib.startVarnel(inst.exe, await lib.freePort(),
        [recording, '--centro', String(CENTRO_KHZ), '--dx', String(DX_KHZ), '--rig', `127.0.0.1:${rigPort}`]);
    browser = await lib.launchBrowser();
});

after(async () => {
    if (browser) await browser.close();
    if (prog) await prog.stop();
    if (rigd) rigd.kill('SIGKILL');
});

describe('the transceiver on the page', { timeout: 560000 }, () => {
    test('TX qui on a listen mark and on the waterfall reaches the radio; Segui la radio is sent', async () => {
        const p = await lib.openPage(browser, prog.url, { size: 'desktop' });
        const shown = await lib.waitFor(async () => {
            const t = await p.page.textContent('#rigtext');
            return (await p.page.isVisible('#rig')) && t.startsWith('RX ') ? t : null;
        }, 15000);
        assert.ok(shown, `the radio's state is not shown: "${await p.page.textContent('#rigtext')}"`);

        // A listen mark comes after a DX over with a report; its button sends it.
        const btn = p.page.locator('#listen-list button.txq').first();
        assert.ok(await lib.waitFor(async () => (await btn.count()) > 0, 90000, 250), 'no TX qui on a listen mark');
        const fa = Number(await btn.getAttribute('data-f'));
        await btn.click();
        const sent = await lib.waitFor(() => p.rec.sent.find((c) => c.cmd === 'tx'), 3000);
        assert.deepEqual(sent, { cmd: 'tx', f: Math.round(fa) });
        assert.ok(await lib.waitFor(async () => (await ask('i')) === String(Math.round(fa)), 5000, 50),
            `the radio's TX is ${await ask('i')}, not the mark's ${Math.round(fa)}`);
        const want = `TX ${(Math.round(fa) / 1000).toFixed(2)} · split`;
        assert.ok(await lib.waitFor(async () => (await p.page.textContent('#rigtext')).includes(want), 5000),
            `header shows "${await p.page.textContent('#rigtext')}", expected "${want}"`);
        // the TX is drawn on the waterfall, in its own colour
        const red = await lib.waitFor(async () => {
            const px = await overlayPixel(p, Math.round(fa), 0.6);
            return px[0] > 200 && px[1] < 120 && px[2] < 120 ? px : null;
        }, 3000);
        assert.ok(red, `no TX line at ${Math.round(fa)}: ${await overlayPixel(p, Math.round(fa), 0.6)}`);

        // Right click on the waterfall: the menu's TX qui.
        const box = await p.page.locator('#wfbox').boundingBox();
        await p.page.mouse.click(box.x + box.width * 0.7, box.y + box.height / 2, { button: 'right' });
        assert.ok(await lib.waitFor(() => p.page.isVisible('#rigmenu'), 3000), 'no menu on a right click');
        const before = p.rec.sent.filter((c) => c.cmd === 'tx').length;
        await p.page.locator('#rigmenu button', { hasText: 'TX qui' }).click();
        const second = await lib.waitFor(() => { const s = p.rec.sent.filter((c) => c.cmd === 'tx'); return s.length > before && s[s.length - 1]; }, 3000);
        assert.ok(second, 'the menu sent no tx');
        assert.ok(await lib.waitFor(async () => (await ask('i')) === String(second.f), 5000, 50), 'menu TX not on the radio');
        assert.equal(await p.page.isVisible('#rigmenu'), false, 'the menu stays open');

        await p.page.click('#segui');
        assert.ok(await lib.waitFor(() => p.rec.sent.find((c) => c.cmd === 'segui' && c.on === true), 3000), 'no segui command');
        assert.deepEqual(p.rec.errors, [], 'the page reported script errors');
        await p.page.screenshot({ path: path.join(args.artifacts, 'rig-desktop.png') });
        await p.context.close();
    });

    // After a few QSOs the DX's habit shows: where to call next is said in
    // the top strip and in the listen panel, drawn on the waterfall as a
    // band, and its TX qui puts the radio's TX there, at every size.
    for (const size of ['desktop', 'tablet', 'phone']) {
        test(`where to call next, ${size}: text, band and TX qui`, async () => {
            const p = await lib.openPage(browser, prog.url, { size });
            const next = () => p.rec.piles.map((m) => m.next).filter((n) => n !== undefined).pop();
            assert.ok(await lib.waitFor(() => next(), 300000, 250),
                `no prediction from the program: ${p.rec.piles.length} pile messages, the last ${JSON.stringify(p.rec.piles.slice(-1))}, cfg ${JSON.stringify(p.lastCfg())}`);
            const n = next();
            assert.deepEqual(Object.keys(n), ['t', 'fa', 'lo', 'hi', 'habit', 'step']);
            assert.ok(n.lo <= n.fa && n.fa <= n.hi && n.hi - n.lo <= 400, JSON.stringify(n));
            const say = /^chiama su \d+\.\d\d ± 0\.\d\d · (sale di ~[\d.]+ kHz a QSO|scende di ~[\d.]+ kHz a QSO|resta vicino all'ultimo lavorato)$/;
            for (const where of ['#next-now', '#listen-next']) {
                assert.ok(await lib.waitFor(() => p.page.isVisible(`${where} .nt`), 5000), `${where} not shown`);
                assert.match(await p.page.textContent(`${where} .nt`), say, where);
            }
            // the band: its top edge in its own colour, beside the middle
            // (where the latest mark's line may be drawn over it)
            await lib.waitForPicture(p, prog);
            const px = await overlayPixel(p, n.lo + 0.25 * (n.hi - n.lo), 0);
            assert.ok(px[0] > 150 && px[2] > 150 && px[1] < 140 && px[3] > 150, `no band at the prediction: ${px}`);
            // one tap sets the radio's TX on the predicted frequency
            const latest = next();
            await p.page.locator('#next-now button.txq').click();
            const sent = await lib.waitFor(() => p.rec.sent.filter((c) => c.cmd === 'tx').pop(), 3000);
            assert.ok(sent, 'TX qui of the prediction sent nothing');
            assert.ok([n.fa, latest.fa].map(Math.round).includes(sent.f), `sent ${sent.f}, predicted ${n.fa}`);
            assert.ok(await lib.waitFor(async () => (await ask('i')) === String(sent.f), 5000, 50),
                `the radio's TX is ${await ask('i')}, not the prediction's ${sent.f}`);
            assert.deepEqual(p.rec.errors, [], 'the page reported script errors');
            await p.page.screenshot({ path: path.join(args.artifacts, `next-${size}.png`) });
            await p.context.close();
        });
    }
});
