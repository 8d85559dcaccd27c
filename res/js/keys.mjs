// Keys on a desktop for what an operator does most in a pile-up, and the
// help overlay that lists them with the gestures. Keys typed into a field,
// a slider or a list stay theirs.
import { $ } from './util.mjs';
import { nudge, binHz, undo } from './dx.mjs';

// The keys as the help overlay lists them; actionOf below says what each
// does (the page's tests hold the two together).
export const KEYS = [
  [['←', '→'], 'DX 10 Hz più in basso / più in alto'],
  [['Maiusc+←', 'Maiusc+→'], 'DX un bin più in basso / più in alto'],
  [['+', '−'], 'stringi / allarga la vista'],
  [['D'], 'vista sul DX e la finestra di ascolto'],
  [['T'], 'tutta la banda ricevuta'],
  [['A'], 'audio del DX acceso / spento'],
  [['U', 'Ctrl+Z'], "annulla l'ultimo cambio del DX"],
  [['?'], 'questo aiuto (Esc lo chiude)'],
];

// The action of a key event, or null: kept apart from the DOM so that the
// table can be read in node.
export function actionOf(e) {
  if (e.altKey || e.metaKey) return null;
  if (e.ctrlKey) return e.key === 'z' || e.key === 'Z' ? 'undo' : null;
  switch (e.key) {
    case 'ArrowLeft': return e.shiftKey ? 'bin-dn' : 'dn';
    case 'ArrowRight': return e.shiftKey ? 'bin-up' : 'up';
    case '+': case '=': return 'zoom-in';
    case '-': case '_': return 'zoom-out';
    case 'd': case 'D': return 'dx';
    case 't': case 'T': return 'all';
    case 'a': case 'A': return 'audio';
    case 'u': case 'U': return 'undo';
    case '?': case 'h': case 'H': return 'help';
    case 'Escape': return 'close';
    default: return null;
  }
}

const ACTIONS = {
  dn: () => nudge(-10),
  up: () => nudge(10),
  'bin-dn': () => nudge(-binHz()),
  'bin-up': () => nudge(binHz()),
  'zoom-in': () => $('zoom-in').click(),
  'zoom-out': () => $('zoom-out').click(),
  dx: () => $('zoom-dx').click(),
  all: () => $('zoom-all').click(),
  audio: () => $('play').click(),
  undo: () => undo(),
  help: () => toggleHelp(),
  close: () => toggleHelp(false),
};

function typing(t) {
  return t instanceof Element && (t.closest('input, select, textarea, [contenteditable]') !== null);
}

export function toggleHelp(on) {
  const el = $('help');
  const show = on === undefined ? el.hidden : on;
  el.hidden = !show;
  if (show) $('help-close').focus();
}

export function initKeys() {
  const list = $('help-keys');
  for (const [keys, what] of KEYS) {
    const row = document.createElement('tr');
    const k = document.createElement('td');
    for (const key of keys) {
      const kbd = document.createElement('kbd');
      kbd.textContent = key;
      k.appendChild(kbd);
    }
    const w = document.createElement('td');
    w.textContent = what;
    row.append(k, w);
    list.appendChild(row);
  }
  $('help-btn').addEventListener('click', () => toggleHelp());
  $('help-close').addEventListener('click', () => toggleHelp(false));
  $('help').addEventListener('click', (e) => { if (e.target === $('help')) toggleHelp(false); });
  document.addEventListener('keydown', (e) => {
    if (typing(e.target)) return;
    const a = actionOf(e);
    if (!a) return;
    if (a !== 'close' && !$('help').hidden && a !== 'help') toggleHelp(false);
    e.preventDefault();
    ACTIONS[a]();
  });
}
