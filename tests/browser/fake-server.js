#!/usr/bin/env node
// A stand-in for the program's server, for working on the page quickly: it
// serves the page on the same four paths and speaks the same WebSocket protocol
// (cfg, rows, audio, ev, status; the client commands), with a synthetic
// pile-up: a DX working split, callers above it, noise. The browser tests
// that count run the real program; this one is for development, for demos of
// the page alone and for the page's own performance figure.
//
//   node fake-server.js [--port 8073] [--fs 96000|250000|...] [--src file|perseus]
//                       [--res DIR] [--not-ready S] [--quiet]
// Without --res it joins the page from the sources in res/ at every request
// (edit a module, reload); with --res it serves index.html and logo.png of a
// built folder, as the program does.
// It also takes the program's --porta, --no-browser, --centro and a recording
// path (ignored), so a test run can be tried against it.
'use strict';

const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { joinPage } = require('../../scripts/join-page.js');

const SOURCES = path.join(__dirname, '..', '..', 'res');

function parseArgs(argv) {
    const a = {
        port: 8073,
        fs: 96000,
        src: 'file',
        res: null,
        notReady: 0,
        quiet: false,
    };
    for (let i = 2; i < argv.length; i++) {
        const k = argv[i];
        const v = () => argv[++i];
        if (k === '--port' || k === '--porta') a.port = Number(v());
        // the program's own options, so that this can stand in for it
        else if (k === '--no-browser') continue;
        else if (k === '--centro') v();
        else if (!k.startsWith('--')) continue;
        else if (k === '--fs') a.fs = Number(v());
        else if (k === '--src') a.src = v();
        else if (k === '--res') a.res = v();
        else if (k === '--not-ready') a.notReady = Number(v());
        else if (k === '--quiet') a.quiet = true;
        else throw new Error(`unknown argument ${k}`);
    }
    return a;
}

// Engine geometry for the usual rates, as the program computes it.
const GEOMETRY = {
    48000: { nfft: 1024, pool: 1, adec: 6 },
    96000: { nfft: 2048, pool: 1, adec: 12 },
    125000: { nfft: 4096, pool: 1, adec: 16 },
    192000: { nfft: 4096, pool: 1, adec: 24 },
    250000: { nfft: 8192, pool: 2, adec: 31 },
};

const BANDS = [
    ['160', 1810000, 2000000, 1830000, 1824000],
    ['80', 3500000, 3800000, 3525000, 3505000],
    ['40', 7000000, 7200000, 7025000, 7005000],
    ['30', 10100000, 10150000, 10125000, 10105000],
    ['20', 14000000, 14350000, 14035000, 14025000],
    ['17', 18068000, 18168000, 18085000, 18075000],
    ['15', 21000000, 21450000, 21035000, 21025000],
    ['12', 24890000, 24990000, 24905000, 24895000],
    ['10', 28000000, 29700000, 28035000, 28025000],
];

function bandOf(hz) {
    for (const [name, lo, hi] of BANDS) if (lo - 50000 <= hz && hz <= hi + 50000) return name;
    return null;
}

// ---- Morse keying ---------------------------------------------------------
const MORSE = {
    A: '.-', B: '-...', C: '-.-.', D: '-..', E: '.', F: '..-.', G: '--.', H: '....', I: '..',
    J: '.---', K: '-.-', L: '.-..', M: '--', N: '-.', O: '---', P: '.--.', Q: '--.-', R: '.-.',
    S: '...', T: '-', U: '..-', V: '...-', W: '.--', X: '-..-', Y: '-.--', Z: '--..',
    0: '-----', 1: '.----', 2: '..---', 3: '...--', 4: '....-', 5: '.....', 6: '-....',
    7: '--...', 8: '---..', 9: '----.', '/': '-..-.', '?': '..--..',
};

// Key-down intervals and word spans of one message sent from t0 at wpm.
function keyMessage(text, t0, wpm) {
    const u = 1.2 / wpm;
    const downs = [];
    const words = [];
    let t = t0;
    for (const word of text.split(' ')) {
        const start = t;
        for (const ch of word) {
            for (const s of MORSE[ch] || '') {
                const d = s === '.' ? u : 3 * u;
                downs.push([t, t + d]);
                t += d + u;
            }
            t += 2 * u;
        }
        words.push({ w: word, start, end: t - 3 * u });
        t += 4 * u;
    }
    return { downs, words, end: t };
}

// ---- the synthetic pile-up ------------------------------------------------
class Band {
    constructor(st) {
        this.st = st;
        this.schedule = []; // {off, downs, words, end, dx}
        this.nextOver = 1.0;
        this.rng = 12345;
        this.calls = ['DL1ABC', 'W1AW', 'JA1XYZ', 'G4ABC', 'I2ZZZ', 'OH2BH', 'K5ZD', 'EA8AA', 'VK2IO'];
    }
    rand() {
        this.rng = (this.rng * 1103515245 + 12345) & 0x7fffffff;
        return this.rng / 0x7fffffff;
    }
    // Plans the next DX over and the callers around it.
    plan(now) {
        if (now < this.nextOver - 2) return;
        const st = this.st;
        const dxOff = st.dx - st.center;
        const t0 = this.nextOver;
        const call = this.calls[Math.floor(this.rand() * this.calls.length)];
        const upKhz = st.up[0] + this.rand() * (st.up[1] - st.up[0]);
        const callerOff = dxOff + upKhz * 1000;
        // callers keep calling during the DX over
        for (let i = 0; i < 4; i++) {
            const off = dxOff + 1000 * (st.up[0] + this.rand() * (st.up[1] - st.up[0]));
            const c = this.calls[Math.floor(this.rand() * this.calls.length)];
            this.schedule.push({ off, ...keyMessage(`${c} ${c}`, t0 - 3 + this.rand(), 24 + this.rand() * 8), dx: false });
        }
        const over = keyMessage(`${call} 5NN UP`, t0, 28);
        this.schedule.push({ off: dxOff, ...over, dx: true });
        // the answered station replies right after the over: a listen mark
        const reply = keyMessage(`${call} 5NN`, over.end + 0.4, 30);
        this.schedule.push({ off: callerOff, ...reply, dx: false, mark: over.end + 0.4 });
        this.nextOver = reply.end + 1.5;
        this.schedule = this.schedule.filter((s) => s.end > now - 30);
    }
}

class Fake {
    constructor(args) {
        this.args = args;
        this.clients = new Set();
        const g = GEOMETRY[args.fs] || GEOMETRY[96000];
        this.st = {
            ready: args.notReady <= 0,
            fs: args.fs,
            center: 14025000.0,
            dx: 14025000.0,
            up: [0.15, 10.0],
            src: args.src,
            status: 'Avvio…',
            rate_sel: 96000,
            swap: false,
            memorie: {},
            bw_rx: 500.0,
            snr: 5.0,
            g,
        };
        if (this.st.ready) this.st.status = `Riproduzione: finta.wav · ${(args.fs / 1000).toFixed(1)} kHz · 60 s`;
        this.stream0 = Date.now() / 1000;
        this.tRow = 0; // stream time of the next row
        this.rows = []; // history: {t, levels}
        this.words = [];
        this.listen = [];
        this.emitted = new Set();
        this.band = new Band(this.st);
        this.audioPhase = 0;
        this.audioT = 0;
    }
    geometry() {
        const { fs, g } = this.st;
        const binhz = fs / g.nfft;
        return {
            nbins: g.nfft / g.pool,
            bw: binhz * g.pool,
            f0: (-g.nfft / 2 + (g.pool - 1) / 2) * binhz,
            arate: fs / g.adec,
        };
    }
    cfg() {
        const st = this.st;
        if (!st.ready) return { type: 'cfg', ready: false, status: st.status };
        const geo = this.geometry();
        const bands = {};
        for (const [name, , , c, d] of BANDS) {
            bands[name] = st.memorie[name] || { centro: c, dx: d, pred: true };
        }
        return {
            type: 'cfg', ready: true, fs: st.fs, center: st.center, dx: st.dx, nbins: geo.nbins,
            bw: geo.bw, f0: geo.f0, rowdt: 0.01, arate: geo.arate, up: st.up, src: st.src,
            status: st.status, version: '1.1', rate_sel: st.rate_sel, swap: st.swap, bands,
            band: bandOf(st.dx) || bandOf(st.center), bw_rx: st.bw_rx, snr: st.snr,
        };
    }
    status(text, current = true) {
        if (current) this.st.status = text;
        this.broadcast(JSON.stringify({ type: 'status', text }));
    }
    broadcast(data) {
        for (const c of this.clients) c.send(data);
    }
    rowsMessage(rows) {
        const B = rows[0].levels.length;
        const buf = Buffer.alloc(17 + rows.length * B);
        buf[0] = 1;
        buf.writeDoubleLE(rows[0].t, 1);
        buf.writeUInt32LE(rows.length, 9);
        buf.writeUInt32LE(B, 13);
        rows.forEach((r, i) => buf.set(r.levels, 17 + i * B));
        return buf;
    }
    // One flush: rows up to the present stream time, audio, events.
    tick() {
        const st = this.st;
        const now = Date.now() / 1000 - this.stream0;
        if (!st.ready) {
            if (now >= this.args.notReady) {
                st.ready = true;
                this.stream0 = Date.now() / 1000;
                this.status('Riproduzione: finta.wav · 96.0 kHz · 60 s');
                this.broadcast(JSON.stringify(this.cfg()));
            }
            return;
        }
        this.band.plan(now);
        const geo = this.geometry();
        const rows = [];
        while (this.tRow <= now) {
            rows.push({ t: Math.round(this.tRow * 100) / 100, levels: this.makeRow(this.tRow, geo) });
            this.tRow += 0.01;
        }
        if (rows.length) {
            this.rows.push(...rows);
            if (this.rows.length > 3000) this.rows.splice(0, this.rows.length - 3000);
            this.broadcast(this.rowsMessage(rows));
        }
        // audio: the DX's keying as a 650 Hz tone
        const n = Math.floor((now - this.audioT) * geo.arate);
        if (n > 0) {
            const buf = Buffer.alloc(9 + 2 * n);
            buf[0] = 2;
            const dxOff = st.dx - st.center;
            for (let i = 0; i < n; i++) {
                const t = this.audioT + i / geo.arate;
                const on = this.keyedAt(t, dxOff, geo.bw) ? 0.5 : 0.0;
                this.audioPhase += (2 * Math.PI * 650) / geo.arate;
                const noise = (Math.random() - 0.5) * 0.02;
                buf.writeInt16LE(Math.round(30000 * (on * Math.sin(this.audioPhase) + noise)), 9 + 2 * i);
            }
            this.audioT += n / geo.arate;
            this.broadcast(buf);
        }
        // events: words once they have ended, listen marks at their time
        const words = [];
        const listen = [];
        for (const s of this.band.schedule) {
            for (const w of s.words) {
                const key = `${s.off}|${w.start}|${w.w}`;
                if (w.end + 0.5 <= now && !this.emitted.has(key)) {
                    this.emitted.add(key);
                    const f = Math.round(s.off * 10) / 10;
                    words.push({ t: Math.round(w.start * 100) / 100, f, w: w.w, dx: s.dx,
                                 fa: Math.round((st.center + f) * 10) / 10 });
                }
            }
            if (s.mark !== undefined && s.mark + 0.6 <= now && !this.emitted.has(`L${s.mark}`)) {
                this.emitted.add(`L${s.mark}`);
                const f = Math.round(s.off * 10) / 10;
                listen.push({ t: Math.round(s.mark * 100) / 100, f, fa: Math.round((st.center + f) * 10) / 10 });
            }
        }
        if (words.length || listen.length) {
            this.words.push(...words);
            this.listen.push(...listen);
            if (this.words.length > 3000) this.words.splice(0, this.words.length - 3000);
            if (this.listen.length > 200) this.listen.splice(0, this.listen.length - 200);
            this.broadcast(JSON.stringify({ type: 'ev', words, listen }));
        }
    }
    keyedAt(t, off, tol) {
        for (const s of this.band.schedule) {
            if (Math.abs(s.off - off) > tol || t < s.downs[0][0] || t > s.end) continue;
            for (const [a, b] of s.downs) if (t >= a && t < b) return true;
        }
        return false;
    }
    makeRow(t, geo) {
        const lv = new Uint8Array(geo.nbins);
        for (let j = 0; j < lv.length; j++) {
            const e = -Math.log(1 - Math.random()) * 6; // exponential noise, mostly near 0
            lv[j] = e > 255 ? 255 : e;
        }
        for (const s of this.band.schedule) {
            if (t < s.downs[0][0] || t > s.end) continue;
            let on = false;
            for (const [a, b] of s.downs) if (t >= a && t < b) { on = true; break; }
            if (!on) continue;
            const j = Math.round((s.off - geo.f0) / geo.bw);
            if (j >= 0 && j < lv.length) {
                lv[j] = s.dx ? 235 : 150 + ((j * 7) % 80);
                if (j > 0) lv[j - 1] = Math.max(lv[j - 1], 60);
                if (j + 1 < lv.length) lv[j + 1] = Math.max(lv[j + 1], 60);
            }
        }
        return lv;
    }
    // ---- commands -----------------------------------------------------
    // `ws`: the asker, who alone receives the status that answers it (as the
    // program does); without it the answer goes to every page.
    command(c, ws) {
        const st = this.st;
        const post = () => this.broadcast(JSON.stringify(this.cfg()));
        const answer = (text) => (ws ? ws.send(JSON.stringify({ type: 'status', text })) : this.status(text, false));
        switch (c.cmd) {
        case 'dx': st.dx = Number(c.hz); post(); break;
        case 'bw': st.bw_rx = Number(c.hz); post(); break;
        case 'snr': st.snr = Number(c.v); post(); break;
        case 'up': {
            const a = Number(c.lo), b = Number(c.hi);
            st.up = [Math.min(a, b), Math.max(a, b)];
            post();
            break;
        }
        case 'lo':
            if (st.src === 'file') answer('In riproduzione la frequenza centrale non si cambia');
            else { st.center = Math.trunc(Number(c.hz)); this.rows = []; this.words = []; this.listen = []; post(); }
            break;
        case 'band': {
            const row = BANDS.find((b) => b[0] === String(c.band));
            if (!row) break;
            const mem = st.memorie[row[0]];
            st.dx = mem ? mem.dx : row[4];
            post();
            if (st.src === 'perseus') { st.center = mem ? mem.centro : row[3]; post(); }
            else answer('In riproduzione la frequenza centrale non si cambia: imposto solo il DX');
            break;
        }
        case 'save': {
            const b = bandOf(st.dx) || bandOf(st.center);
            // what a save says goes to every page, as the program sends it
            if (!b) { this.status('Frequenza fuori dalle bande radioamatoriali: memoria non salvata'); break; }
            st.memorie[b] = { centro: Math.trunc(st.center), dx: st.dx };
            this.status(`Memoria ${b} m salvata: centro ${(st.center / 1000).toFixed(1)} · DX ${(st.dx / 1000).toFixed(2)} kHz`);
            post();
            break;
        }
        case 'rate':
            if (st.src !== 'perseus') break;
            st.rate_sel = Math.trunc(Number(c.hz));
            if (GEOMETRY[st.rate_sel] && st.rate_sel !== st.fs) {
                st.fs = st.rate_sel;
                st.g = GEOMETRY[st.fs];
                this.rows = []; this.words = []; this.listen = [];
                this.stream0 = Date.now() / 1000; this.tRow = 0; this.audioT = 0;
                this.band = new Band(st);
                this.status(`Campionamento ${(st.fs / 1000).toFixed(1)} kHz`);
                post();
            }
            break;
        case 'swap':
            if (st.src !== 'perseus') break;
            st.swap = !!c.on;
            post();
            break;
        case 'gui':
            if (st.src === 'perseus') {
                this.status("Con il driver diretto non c'è la finestra del Perseus: usa i comandi della pagina");
            }
            break;
        default: break;
        }
    }
}

// ---- a minimal WebSocket endpoint (RFC 6455, server side) -----------------
class Ws {
    constructor(socket, onMessage, onClose) {
        this.socket = socket;
        this.buf = Buffer.alloc(0);
        this.open = true;
        socket.setNoDelay(true);
        socket.on('data', (d) => {
            this.buf = Buffer.concat([this.buf, d]);
            this.parse(onMessage);
        });
        const end = () => {
            if (this.open) { this.open = false; onClose(); }
        };
        socket.on('close', end);
        socket.on('error', end);
    }
    parse(onMessage) {
        for (;;) {
            if (this.buf.length < 2) return;
            const op = this.buf[0] & 15;
            let len = this.buf[1] & 127;
            let p = 2;
            if (len === 126) { if (this.buf.length < 4) return; len = this.buf.readUInt16BE(2); p = 4; }
            else if (len === 127) { if (this.buf.length < 10) return; len = Number(this.buf.readBigUInt64BE(2)); p = 10; }
            const masked = this.buf[1] & 128;
            const mask = masked ? this.buf.subarray(p, p + 4) : null;
            if (masked) p += 4;
            if (this.buf.length < p + len) return;
            const data = Buffer.from(this.buf.subarray(p, p + len));
            if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
            this.buf = this.buf.subarray(p + len);
            if (op === 8) { this.socket.end(); return; }
            if (op === 9) this.frame(10, data);
            else if (op === 1 || op === 2) onMessage(data.toString('utf8'));
        }
    }
    frame(op, payload) {
        if (!this.open) return;
        const n = payload.length;
        const head = n < 126 ? Buffer.from([0x80 | op, n])
            : n < 65536 ? Buffer.from([0x80 | op, 126, n >> 8, n & 255])
            : Buffer.concat([Buffer.from([0x80 | op, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
        this.socket.write(Buffer.concat([head, payload]));
    }
    send(data) {
        if (typeof data === 'string') this.frame(1, Buffer.from(data, 'utf8'));
        else this.frame(2, data);
    }
}

function main() {
    const args = parseArgs(process.argv);
    const fake = new Fake(args);
    const log = (...m) => { if (!args.quiet) console.log(...m); };
    const server = http.createServer((req, res) => {
        log('GET', req.url);
        const read = (name, done) => {
            if (name !== 'index.html' || args.res) { fs.readFile(path.join(args.res || SOURCES, name), done); return; }
            let page;
            try { page = joinPage(SOURCES); } catch (e) { console.error(e.message); done(e); return; }
            done(null, page);
        };
        const file = (name, type, cache) => {
            read(name, (err, data) => {
                if (err) { res.writeHead(name === 'index.html' ? 500 : 204); res.end(); return; }
                res.writeHead(200, { 'Content-Type': type, 'Cache-Control': cache });
                res.end(data);
            });
        };
        if (req.url === '/' || req.url === '/index.html') file('index.html', 'text/html; charset=utf-8', 'no-store');
        else if (req.url === '/logo.png' || req.url === '/favicon.ico') file('logo.png', 'image/png', 'max-age=86400');
        else { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('non trovato'); }
    });
    server.on('upgrade', (req, socket) => {
        if (req.url !== '/ws') { socket.destroy(); return; }
        const accept = crypto.createHash('sha1')
            .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
        // the page's request for its history in two parts (docs/protocol.md)
        const offer = String(req.headers['sec-websocket-protocol'] || '').split(',').map((x) => x.trim())
            .map((x) => /^varnel\.storia\.([1-9]\d{0,3})\.([1-9]\d{0,3})$/.exec(x)).find(Boolean);
        socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                     (offer ? `Sec-WebSocket-Protocol: ${offer[0]}\r\n` : '') +
                     `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
        const ws = new Ws(socket, (text) => {
            let c;
            try { c = JSON.parse(text); } catch { return; }
            log('cmd', text);
            if (c === null || typeof c !== 'object' || Array.isArray(c)) { socket.destroy(); return; }
            if (c.cmd === 'storia') {
                // up to 200 rows of the history before `prima`, to this client alone
                const older = fake.rows.filter((r) => r.t < Number(c.prima) - 0.005).slice(-200);
                if (older.length) ws.send(fake.rowsMessage(older));
                return;
            }
            fake.command(c, ws);
        }, () => fake.clients.delete(ws));
        fake.clients.add(ws);
        ws.send(JSON.stringify(fake.cfg()));
        const rows = fake.rows;
        const first = offer ? Math.min(Number(offer[1]), rows.length) : rows.length;
        const now = rows.slice(rows.length - first);
        for (let i = 0; i < now.length; i += 200) ws.send(fake.rowsMessage(now.slice(i, i + 200)));
        ws.send(JSON.stringify({ type: 'ev', words: fake.words, listen: fake.listen }));
        if (offer) {
            const older = rows.slice(Math.max(0, rows.length - Number(offer[2])), rows.length - first);
            for (let end = older.length; end > 0; end -= 200) ws.send(fake.rowsMessage(older.slice(Math.max(0, end - 200), end)));
        }
    });
    server.listen(args.port, '127.0.0.1', () => {
        console.log(`Varnel 1.1: apri http://localhost:${server.address().port}/`);
    });
    setInterval(() => fake.tick(), 50);
}

main();
