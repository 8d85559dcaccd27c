// The DX's audio: the play button and volume, and the audio graph that plays
// the samples of the audio messages through the jitter buffer. The buffer
// runs in an AudioWorklet where the page is a secure context (localhost) and
// in a ScriptProcessor elsewhere (plain http from a tablet).
import { $, finite, probe } from './util.mjs';
import { JitterBuffer } from './jitter.mjs';

export const audio = {
  ctx: null, node: null, gainNode: null,
  port: null,                    // the worklet's port (worklet path)
  jb: null,                      // the buffer on this thread (ScriptProcessor path)
  on: false, starting: false,
  stalled: false,                // no data is coming: shown stopped, plays again when it comes
  rate: 8000,                    // arate of the current cfg
  btn: null, vol: null, st: null, // #play, #volume, #audio-state
};

export function initAudio() {
  const btn = audio.btn = $('play'), vol = audio.vol = $('volume');
  audio.st = $('audio-state');
  try { const v = Number(localStorage.getItem('varnel.volume')); if (v >= 0 && v <= 1 && localStorage.getItem('varnel.volume') !== null) vol.value = String(v); } catch {}
  vol.addEventListener('input', () => {
    if (audio.gainNode) audio.gainNode.gain.value = volume();
    try { localStorage.setItem('varnel.volume', vol.value); } catch {}
  });
  btn.addEventListener('click', () => (audio.on ? stop() : start()));
}

const volume = () => { const v = Number(audio.vol.value); return v * v; };

async function build() {
  const ctx = audio.ctx = new (window.AudioContext || window.webkitAudioContext)({ latencyHint: 'interactive' });
  audio.gainNode = ctx.createGain();
  audio.gainNode.gain.value = volume();
  audio.gainNode.connect(ctx.destination);
  // window.varnelNoWorklet lets the tests take the path that a tablet on
  // plain http takes
  if (ctx.audioWorklet && window.isSecureContext && !window.varnelNoWorklet) {
    try {
      const src = `${JitterBuffer.toString()}
registerProcessor('varnel-dx', class extends AudioWorkletProcessor {
  constructor() {
    super();
    this.jb = new JitterBuffer(sampleRate);
    this.used = 0; this.n = 0;
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.rate) this.jb.setRate(m.rate);
      if (m.target) this.jb.setTarget(m.target);
      if (m.clear) this.jb.clear();
      if (m.samples) this.jb.push(m.samples);
    };
  }
  process(inputs, outputs) {
    const out = outputs[0][0];
    this.used += this.jb.render(out);
    if (++this.n >= 20) { this.port.postMessage({ used: this.used, fill: this.jb.fill() }); this.used = 0; this.n = 0; }
    return true;
  }
});`;
      const url = URL.createObjectURL(new Blob([src], { type: 'text/javascript' }));
      await ctx.audioWorklet.addModule(url);
      URL.revokeObjectURL(url);
      audio.node = new AudioWorkletNode(ctx, 'varnel-dx', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [1] });
      audio.port = audio.node.port;
      audio.port.onmessage = (e) => { probe.audioSamples += e.data.used; probe.audioFill = e.data.fill; };
      audio.port.postMessage({ rate: audio.rate });
      probe.audioPath = 'AudioWorklet';
    } catch {
      audio.node = null; audio.port = null;
    }
  }
  if (!audio.node) {
    const jb = audio.jb = new JitterBuffer(ctx.sampleRate);
    jb.setRate(audio.rate);
    audio.node = ctx.createScriptProcessor(2048, 1, 1);
    probe.audioPath = 'ScriptProcessor';
    audio.node.onaudioprocess = (e) => {
      probe.audioSamples += jb.render(e.outputBuffer.getChannelData(0));
      probe.audioFill = jb.fill();
    };
  }
  audio.node.connect(audio.gainNode);
}

async function start() {
  if (audio.starting) return;
  audio.starting = true;
  try {
    if (!audio.ctx) await build();
    await audio.ctx.resume();
    probe.audioLatency = (audio.ctx.baseLatency || 0) + (audio.ctx.outputLatency || 0);
    audio.on = true;
    paintButton();
  } catch {
    audio.st.textContent = 'audio non disponibile';
  } finally {
    audio.starting = false;
  }
}

function stop() {
  audio.on = false;
  paintButton();
  if (audio.port) audio.port.postMessage({ clear: true });
  if (audio.jb) audio.jb.clear();
  if (audio.ctx) audio.ctx.suspend().catch(() => {});
}

function paintButton() {
  const { btn, on, stalled } = audio;
  btn.classList.toggle('on', on && !stalled);
  btn.classList.toggle('wait', on && stalled);
  btn.textContent = !on ? '▶ Audio DX' : stalled ? 'Audio fermo' : '■ Ferma audio';
  btn.title = on && stalled ? "Nessun dato: l'audio riprende da solo quando tornano i dati" : "Ascolta l'audio del DX";
  audio.st.textContent = on && stalled ? 'nessun dato' : '';
}

// While no data comes the button must not claim the audio plays; what the
// buffer held is stale by the time data comes again.
export function setAudioStalled(stalled) {
  if (audio.stalled === stalled) return;
  audio.stalled = stalled;
  if (stalled) resetAudio();
  paintButton();
}

// An audio message (first byte 2): its samples go to the buffer while playing.
export function takeAudio(buf) {
  const n = (buf.byteLength - 9) >> 1;
  if (n <= 0) return;
  probe.audioIn += n;
  if (!audio.on) return;
  const dv = new DataView(buf, 9);
  const s = new Float32Array(n);
  for (let i = 0; i < n; i++) s[i] = dv.getInt16(2 * i, true) / 32768;
  if (audio.port) audio.port.postMessage({ samples: s }, [s.buffer]);
  else if (audio.jb) audio.jb.push(s);
}

// Keeps the sound as far behind the program as the picture is (`delay`, s):
// both wait for the same bursts, so the DX's keying is heard as its trace
// reaches the top edge. The output's own latency comes off the buffer's share.
export function setAudioDelay(delay) {
  if (!audio.on || !audio.ctx) return;
  const target = delay - (probe.audioLatency || 0);
  if (audio.port) audio.port.postMessage({ target });
  else if (audio.jb) audio.jb.setTarget(target);
}

export function setAudioRate(r) {
  if (!finite(r) || r <= 0 || r === audio.rate) return;
  audio.rate = r;
  if (audio.port) audio.port.postMessage({ rate: r });
  if (audio.jb) audio.jb.setRate(r);
}

// Empties the buffer (a new connection: what it held is stale).
export function resetAudio() {
  if (audio.port) audio.port.postMessage({ clear: true });
  if (audio.jb) audio.jb.clear();
}
