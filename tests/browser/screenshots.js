// The pictures of the operator's guide (docs/guida.md), taken from the real
// page: a copy of varnel plays a varnel-sim pile-up and Debian's headless
// Chromium shows it at four sizes, with the help overlay, the controls and
// the stopped look. scripts/screenshots runs it to write docs/img; as a test
// it writes them to the artifacts folder only, so that a person can look at
// them, and fails only when the page cannot be shown.
//
//   node screenshots.js --varnel PATH --sim PATH --res DIR --artifacts DIR [--out DIR]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('./lib');

const args = lib.parseArgs(process.argv, ['varnel', 'sim', 'res', 'artifacts'], ['out', 'standins']);
const CENTRO_KHZ = 14025;
const DX_KHZ = 14026;

// CSS sizes; one device pixel per CSS pixel keeps the files small.
const SIZES = {
    desktop: { viewport: { width: 1600, height: 900 } },
    'tablet-orizzontale': { viewport: { width: 1180, height: 820 }, isMobile: true, hasTouch: true },
    'tablet-verticale': { viewport: { width: 820, height: 1180 }, isMobile: true, hasTouch: true },
    telefono: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
};

async function main() {
    const dirs = [path.join(args.artifacts, 'guida')];
    if (args.out) dirs.push(args.out);
    for (const d of dirs) fs.mkdirSync(d, { recursive: true });
    const inst = lib.install(args.varnel, args.res);
    const recording = path.join(inst.dir, 'pileup.wav');
    await lib.makeRecording(args.sim, recording, { seconds: 90, rate: 96000, centro: CENTRO_KHZ, dx: DX_KHZ });
    const prog = await lib.startVarnel(inst.exe, await lib.freePort(), [recording, '--centro', String(CENTRO_KHZ), '--dx', String(DX_KHZ)]);
    const browser = await lib.launchBrowser();
    const written = [];
    const shoot = async (target, name, opts = {}) => {
        const file = path.join(dirs[0], `${name}.png`);
        await target.screenshot({ path: file, ...opts });
        for (const d of dirs.slice(1)) fs.copyFileSync(file, path.join(d, `${name}.png`));
        written.push(name);
    };
    try {
        // The first page waits until the pile-up has given words and listen
        // marks, so that every picture shows them.
        for (const [size, opts] of Object.entries(SIZES)) {
            const context = await browser.newContext(opts);
            const page = await context.newPage();
            await page.goto(prog.url);
            const ready = await lib.waitFor(() => page.evaluate(() => {
                const t = window.varnelTest;
                return t && t.rows > 500 && t.labels > 3 && t.listen > 0 && !!document.querySelector('#listen-now .ago');
            }), 90000, 250);
            if (!ready) throw new Error(`${size}: no picture with words and listen marks within 90 s`);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            await shoot(page, `pagina-${size}`);
            if (size === 'desktop') {
                await shoot(page.locator('#p-ctl'), 'comandi');
                await page.keyboard.press('?');
                await shoot(page, 'aiuto');
                await page.keyboard.press('Escape');
            }
            if (size === 'telefono') {
                await shoot(page, 'telefono-pagina-intera', { fullPage: true });
            }
            if (size !== 'desktop') await context.close();
            else SIZES.desktop.page = page;
        }
        // the program stops: what the page shows
        await prog.stop();
        const page = SIZES.desktop.page;
        const lost = await lib.waitFor(() => page.evaluate(() => !document.getElementById('lost').hidden), 5000);
        if (!lost) throw new Error('the page does not show the stopped program');
        await shoot(page, 'connessione-persa');
    } finally {
        await browser.close();
        await prog.stop();
    }
    console.log(`immagini: ${written.join(', ')} → ${dirs.join(', ')}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
