// Decoded words and listen marks, each kept once: after a (re)connection the
// history repeats what came live, and a record may arrive twice. The newest
// MAX_WORDS words and MAX_LISTEN marks are kept, as the server keeps them.
import { finite, probe } from './util.mjs';

const MAX_WORDS = 3000;
const MAX_LISTEN = 200;

export const events = {
  words: [],                     // {t, f, w, dx, fa}
  listens: [],                   // {t, f, fa}
  wordKeys: new Set(),           // content keys of `words`
  listenKeys: new Set(),         // content keys of `listens`
};

const wordKey = (w) => `${w.t}|${w.f}|${w.w}`;
const listenKey = (l) => `${l.t}|${l.f}`;

// The record of a word from an ev message, or null when it is malformed or
// already known.
export function takeWord(w) {
  if (!w || !finite(w.t) || !finite(w.fa) || typeof w.w !== 'string') return null;
  const key = wordKey(w);
  if (events.wordKeys.has(key)) return null;
  events.wordKeys.add(key);
  const rec = { t: w.t, f: w.f, w: w.w, dx: w.dx === true, fa: w.fa };
  events.words.push(rec);
  probe.words++;
  return rec;
}

// The same for a listen mark.
export function takeListen(l) {
  if (!l || !finite(l.t) || !finite(l.fa)) return null;
  const key = listenKey(l);
  if (events.listenKeys.has(key)) return null;
  events.listenKeys.add(key);
  const rec = { t: l.t, f: l.f, fa: l.fa };
  events.listens.push(rec);
  probe.listen++;
  return rec;
}

// Drops the oldest records beyond the limits.
export function trimEvents() {
  const { words, listens } = events;
  if (words.length > MAX_WORDS) for (const w of words.splice(0, words.length - MAX_WORDS)) events.wordKeys.delete(wordKey(w));
  if (listens.length > MAX_LISTEN) for (const l of listens.splice(0, listens.length - MAX_LISTEN)) events.listenKeys.delete(listenKey(l));
}

export function clearEvents() {
  events.words = [];
  events.listens = [];
  events.wordKeys.clear();
  events.listenKeys.clear();
  probe.words = 0;
  probe.listen = 0;
}
