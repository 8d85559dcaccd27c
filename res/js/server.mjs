// What the server last said: its latest cfg message, the waterfall geometry
// taken from it, and the status text. The start-up's message handling writes
// it; every section reads it at the moment it draws or sends.

export const server = {
  cfg: { ready: false },         // latest cfg message
  geo: null,                     // {nbins, bw, f0, center, rowdt, edge0}
  status: 'Avvio…',
  rig: null,                     // the transceiver's state (rig message), null without one
};
