#!/usr/bin/env node
// Joins the page: res/page.html and the ES modules in res/js into the one
// self-contained index.html that the program serves. The build runs it;
// tests/browser/fake-server.js calls joinPage() to serve the sources as they
// are.
//
//   scripts/join-page.js RES_DIR OUT_FILE
//
// page.html loads its script with one tag, <script type="module"
// src="js/main.mjs"></script>. That tag is replaced by one inline classic
// script in which every module reachable from js/main.mjs is a function
// scope of its own, dependencies first; its imports become constants taken
// from the modules it names, and what it exports is what that scope returns.
// The modules keep to the subset of module syntax this can join faithfully,
// and anything else is refused with the file and line:
//   import { a, b as c } from './name.mjs';              (the only import)
//   export function | async function | class | const NAME   (the only exports)
// An exported `let` is refused because a constant copy would not follow its
// changes as an ES module import does; a cycle of imports is refused because
// a module would then run before one it needs.
'use strict';

const fs = require('fs');
const path = require('path');
const vm = require('vm');

const ENTRY_TAG = /^<script type="module" src="js\/(\w+)\.mjs"><\/script>\n/m;
const IMPORT = /^import\s*\{([^}]*)\}\s*from\s*'\.\/(\w+)\.mjs';[ \t]*$/gm;
const EXPORT = /^export\s+(?:(?:async\s+)?function\*?|class|const)\s+([$\w]+)/gm;
const LEFTOVER = /^[ \t]*(import|export)\b.*$/m;

class JoinError extends Error {}

const lineOf = (text, index) => text.slice(0, index).split('\n').length;

// One module's source → {name, imports: [{from, names: [[imported, local]]}], exports, body}.
function parseModule(jsDir, name) {
  const file = `js/${name}.mjs`;
  let text;
  try {
    text = fs.readFileSync(path.join(jsDir, `${name}.mjs`), 'utf8');
  } catch (e) {
    throw new JoinError(`${file}: cannot be read (${e.code || e.message})`);
  }
  const where = (index) => `${file}:${lineOf(text, index)}`;
  const imports = [];
  let body = text.replace(IMPORT, (all, list, from, index) => {
    const names = list.split(',').map((s) => s.trim()).filter(Boolean).map((item) => {
      const m = /^([$\w]+)(?:\s+as\s+([$\w]+))?$/.exec(item);
      if (!m) throw new JoinError(`${where(index)}: cannot join the import "${item}"`);
      return [m[1], m[2] || m[1]];
    });
    imports.push({ from, names, where: where(index) });
    const bindings = names.map(([imported, local]) => (imported === local ? local : `${imported}: ${local}`));
    // as many lines as the import had, so that later lines keep their numbers
    return `const { ${bindings.join(', ')} } = module_${from};${'\n'.repeat(lineOf(all, all.length) - 1)}`;
  });
  const exports = [];
  body = body.replace(EXPORT, (all, exported) => {
    exports.push(exported);
    return all.replace(/^export\s+/, '');
  });
  const left = LEFTOVER.exec(body);
  if (left) throw new JoinError(`${file}:${lineOf(body, left.index)}: cannot join "${left[0].trim()}"`);
  return { name, file, imports, exports, body };
}

// Every module reachable from `entry`, each after the modules it imports.
function orderModules(jsDir, entry) {
  const parsed = new Map();
  const order = [];
  const visiting = [];
  const visit = (name) => {
    if (order.some((m) => m.name === name)) return;
    if (visiting.includes(name)) {
      const cycle = [...visiting.slice(visiting.indexOf(name)), name].map((n) => `js/${n}.mjs`);
      throw new JoinError(`import cycle: ${cycle.join(' → ')}`);
    }
    visiting.push(name);
    if (!parsed.has(name)) parsed.set(name, parseModule(jsDir, name));
    const mod = parsed.get(name);
    for (const imp of mod.imports) visit(imp.from);
    for (const imp of mod.imports) {
      const from = parsed.get(imp.from);
      for (const [imported] of imp.names) {
        if (!from.exports.includes(imported)) {
          throw new JoinError(`${imp.where}: ${from.file} does not export ${imported}`);
        }
      }
    }
    visiting.pop();
    order.push(mod);
  };
  visit(entry);
  return order;
}

// The joined page as text.
function joinPage(resDir) {
  const pageFile = path.join(resDir, 'page.html');
  const page = fs.readFileSync(pageFile, 'utf8');
  const tag = ENTRY_TAG.exec(page);
  if (!tag) throw new JoinError('page.html: no <script type="module" src="js/NAME.mjs"></script> line');
  const modules = orderModules(path.join(resDir, 'js'), tag[1]);
  const parts = modules.map((m) => {
    const body = m.body.endsWith('\n') ? m.body : `${m.body}\n`;
    const exported = m.exports.length ? `{ ${m.exports.join(', ')} }` : '{}';
    return `// ---- ${m.file} ----\nconst module_${m.name} = (() => {\n${body}return ${exported};\n})();\n`;
  });
  const script = `'use strict';\n(() => {\n${parts.join('\n')}})();\n`;
  try {
    new vm.Script(script, { filename: 'index.html' });
  } catch (e) {
    throw new JoinError(`the joined script does not compile: ${e.message}`);
  }
  // a function as replacement, so that "$&" and the like in the script stay as written
  return page.replace(ENTRY_TAG, () => `<script>\n${script}</script>\n`);
}

module.exports = { joinPage, JoinError };

if (require.main === module) {
  const [resDir, out] = process.argv.slice(2);
  if (!resDir || !out) {
    console.error('usage: join-page.js RES_DIR OUT_FILE');
    process.exit(2);
  }
  try {
    const html = joinPage(resDir);
    fs.mkdirSync(path.dirname(out), { recursive: true });
    // written whole and renamed, so that a running program never serves half a page
    const tmp = `${out}.tmp`;
    fs.writeFileSync(tmp, html);
    fs.renameSync(tmp, out);
  } catch (e) {
    console.error(`join-page: ${e instanceof JoinError ? e.message : e.stack}`);
    process.exit(1);
  }
}
