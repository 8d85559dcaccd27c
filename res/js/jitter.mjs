// The DX audio's jitter buffer. Samples come at arate (about 8000 per
// second) in bursts every 50 ms or more; the buffer resamples them to the
// output rate and holds about 0.1 s (or what setTarget asks). It never lets the sound fall more than
// 0.25 s behind: the rate is nudged by up to ±2 % towards the target, and
// anything past the limit is dropped at once. It stands alone (no imports,
// no page): the audio player runs its very source text inside an
// AudioWorklet, and node tests it directly.

export class JitterBuffer {
  constructor(outRate) {
    this.out = outRate;
    this.q = new Float32Array(1 << 16);
    this.mask = (1 << 16) - 1;
    this.head = 0; this.count = 0; this.frac = 0;
    this.rate = 8000; this.running = false; this.gain = 0;
    this.target = 0.1; this.limit = 0.25;
  }
  setRate(r) { if (r > 0 && r !== this.rate) { this.rate = r; this.clear(); } }
  // What it aims to hold, s: the page keeps the sound in step with the
  // picture, which waits for the same bursts; never under 0.04 s (a few
  // output quanta) nor over 0.2 s.
  setTarget(s) { if (s > 0) this.target = Math.min(0.2, Math.max(0.04, s)); }
  clear() { this.head = 0; this.count = 0; this.frac = 0; this.running = false; }
  push(samples) {
    const cap = this.mask + 1;
    for (let i = 0; i < samples.length; i++) {
      if (this.count === cap) { this.head = (this.head + 1) & this.mask; this.count--; }
      this.q[(this.head + this.count) & this.mask] = samples[i];
      this.count++;
    }
    const max = Math.ceil(this.limit * this.rate);
    if (this.count > max) {
      const drop = this.count - Math.ceil(this.target * this.rate);
      this.head = (this.head + drop) & this.mask;
      this.count -= drop;
    }
  }
  // Fills out; returns the number of input samples used.
  render(out) {
    const want = this.target * this.rate;
    if (!this.running) {
      if (this.count >= want) this.running = true;
      else { out.fill(0); return 0; }
    }
    const adjust = Math.max(-0.02, Math.min(0.02, 0.05 * (this.count - want) / want));
    const step = (this.rate / this.out) * (1 + adjust);
    let used = 0, i = 0;
    for (; i < out.length; i++) {
      if (this.count < 2) { this.running = false; break; }
      const a = this.q[this.head], b = this.q[(this.head + 1) & this.mask];
      // short fades at a stall and at the restart avoid clicks
      this.gain = Math.min(1, this.gain + 0.005);
      out[i] = (a + (b - a) * this.frac) * this.gain;
      this.frac += step;
      while (this.frac >= 1 && this.count >= 2) {
        this.frac -= 1; this.head = (this.head + 1) & this.mask; this.count--; used++;
      }
    }
    for (; i < out.length; i++) { this.gain = Math.max(0, this.gain - 0.01); out[i] = 0; }
    return used;
  }
  fill() { return this.count / this.rate; }
}
