// Redrawing on demand. A frame is asked for only when something changed:
// a page that asked for every frame would keep the main thread and the
// compositor busy sixty times a second for nothing, since the waterfall
// itself moves by a compositor animation. Each section that paints on a
// frame (overlay, DX text, listen panels) is named here by the start-up; the
// others ask for it with redraw(name).

const frames = {
  painters: [],                  // [name, paint] in painting order
  dirty: {},                     // name → needs painting
  queued: false,                 // a frame is asked for
};

// Names the painters, in the order a frame paints them; each starts dirty.
export function paintWith(painters) {
  frames.painters = Object.entries(painters);
  for (const [name] of frames.painters) frames.dirty[name] = true;
}

export function redraw(...what) {
  for (const w of what) frames.dirty[w] = true;
  if (!frames.queued) { frames.queued = true; requestAnimationFrame(frame); }
}

function frame() {
  frames.queued = false;
  for (const [name, paint] of frames.painters) {
    if (!frames.dirty[name]) continue;
    frames.dirty[name] = false;
    paint();
  }
}
