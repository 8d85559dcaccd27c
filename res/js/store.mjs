// What this browser remembers between visits (speed of the waterfall,
// colours, zoom and position per band). Every value is kept as JSON under
// "varnel.NAME" in the form {v: VERSION, d: DATA} and read back only when
// its version is today's and its data passes the caller's check: a value
// written by an older page, edited by hand or damaged gives the default,
// never a broken page. Storage that refuses (private mode, full quota) only
// means nothing is remembered.

export const STORE_VERSION = 1;

// The browser's localStorage, or null where reaching it throws.
function defaultStorage() {
  try { return globalThis.localStorage || null; } catch { return null; }
}

// Reads NAME: check(data) returns the value to use, or undefined to refuse
// it, in which case `fallback` is returned.
export function load(name, check, fallback, storage = defaultStorage()) {
  if (!storage) return fallback;
  let text;
  try { text = storage.getItem(`varnel.${name}`); } catch { return fallback; }
  if (typeof text !== 'string' || text.length > 20000) return fallback;
  let box;
  try { box = JSON.parse(text); } catch { return fallback; }
  if (!box || typeof box !== 'object' || box.v !== STORE_VERSION || !('d' in box)) return fallback;
  let value;
  try { value = check(box.d); } catch { return fallback; }
  return value === undefined ? fallback : value;
}

export function save(name, data, storage = defaultStorage()) {
  if (!storage) return;
  try { storage.setItem(`varnel.${name}`, JSON.stringify({ v: STORE_VERSION, d: data })); } catch {}
}

// Checks for the common shapes.
export const numberIn = (a, b) => (d) => (typeof d === 'number' && Number.isFinite(d) && d >= a && d <= b ? d : undefined);
export const oneOf = (...allowed) => (d) => (allowed.includes(d) ? d : undefined);
