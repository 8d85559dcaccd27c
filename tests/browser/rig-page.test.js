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

before(async () => {
    fs.mkdirSync(args.artifacts, { recursive: true });
    const inst = lib.install(args.varnel, args.res);
    const recording = path.join(inst.dir, 'pileup.wav');
    await lib.makeRecording(args.sim, recording, { seconds: 60, rate: 96000, centro: CENTRO_KHZ, dx: DX_KHZ });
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

describe('the transceiver on the page', { timeout: 300000 }, () => {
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
});
