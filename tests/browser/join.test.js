// The page as served is res/page.html with the ES modules of res/js joined
// into it by scripts/join-page.js. The build's copy must be today's join of
// the sources, self-contained, with every module in it and no module syntax
// left; the join must keep each module's names its own, and refuse module
// code that it could not join faithfully rather than serve a broken page.
//
//   node join.test.js --src RES_SOURCE_DIR --page BUILT_INDEX_HTML
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const lib = require('./lib');
const { joinPage } = require('../../scripts/join-page.js');

const args = lib.parseArgs(process.argv, ['src', 'page']);

// The text of every <script> element of a page.
const scripts = (html) => [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)].map((m) => ({ attrs: m[1], text: m[2] }));

test('the served page is the join of the sources, self-contained, with every module', () => {
    const built = fs.readFileSync(args.page, 'utf8');
    assert.ok(built === joinPage(args.src), `${args.page} is not the join of ${args.src} as it is now (a stale build?)`);

    const [script, ...more] = scripts(built);
    assert.ok(script, 'no script in the page');
    assert.equal(more.length, 0, 'more than one script element');
    assert.equal(script.attrs, '', `the script has attributes "${script.attrs}": it must be an inline classic script`);
    const leftover = script.text.split('\n').filter((l) => /^\s*(import|export)\b/.test(l));
    assert.deepEqual(leftover, [], 'module syntax left in the joined script');
    assert.doesNotThrow(() => new vm.Script(script.text), 'the joined script does not compile');

    // every module file is in the page (one that nothing imports would be left out)
    const modules = fs.readdirSync(path.join(args.src, 'js')).filter((f) => f.endsWith('.mjs'));
    assert.ok(modules.length > 1);
    const missing = modules.filter((f) => !built.includes(`\n// ---- js/${f} ----\n`));
    assert.deepEqual(missing, [], 'modules missing from the joined page');

    // nothing fetched but the logo: the server answers no other file
    const refs = [...built.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual([...new Set(refs)], ['logo.png'], 'the page refers to files other than logo.png');
});

// A folder of page sources: page.html loading js/main.mjs, and the modules.
function sources(modules) {
    const dir = lib.tempDir('varnel-join-');
    fs.mkdirSync(path.join(dir, 'js'));
    fs.writeFileSync(path.join(dir, 'page.html'),
        '<!doctype html>\n<body>\n<script type="module" src="js/main.mjs"></script>\n</body>\n');
    for (const [name, text] of Object.entries(modules)) fs.writeFileSync(path.join(dir, 'js', name), text);
    return dir;
}

test('joined modules keep their own names, renamed imports and replacement-like text', () => {
    const dir = sources({
        'main.mjs': "import { label as fromA } from './a.mjs';\nimport { label, money } from './b.mjs';\n" +
                    'globalThis.out = [fromA(), label(), money];\n',
        'a.mjs': "const name = 'a';\nexport function label() { return name; }\n",
        'b.mjs': "import { label as a } from './a.mjs';\nconst name = 'b';\n" +
                 "export const label = () => name + a();\nexport const money = \"$& $' $1\";\n",
    });
    const [script] = scripts(joinPage(dir));
    const context = vm.createContext({});
    vm.runInContext(script.text, context);
    assert.deepEqual([...context.out], ['a', 'ba', "$& $' $1"]);
});

test('the join refuses what it cannot join faithfully, naming the place', () => {
    const ok = "export const a = 1;\n";
    const cases = [
        { name: 'default export, after an import of several lines',
          files: { 'main.mjs': "import {\n  a,\n} from './a.mjs';\nexport default a;\n", 'a.mjs': ok },
          error: /js\/main\.mjs:4: cannot join "export default a;"/ },
        { name: 'exported let (a copy would not follow its changes)', files: { 'main.mjs': 'export let n = 0;\n' },
          error: /js\/main\.mjs:1: cannot join "export let n = 0;"/ },
        { name: 'namespace import', files: { 'main.mjs': "import * as a from './a.mjs';\n", 'a.mjs': ok },
          error: /js\/main\.mjs:1: cannot join "import \* as a from/ },
        { name: 'import from outside js/', files: { 'main.mjs': "import { a } from '../a.mjs';\n" },
          error: /js\/main\.mjs:1: cannot join "import \{ a \} from '\.\.\/a\.mjs';"/ },
        { name: 'a name the module does not export', files: { 'main.mjs': "\nimport { b } from './a.mjs';\n", 'a.mjs': ok },
          error: /js\/main\.mjs:2: js\/a\.mjs does not export b/ },
        { name: 'an import cycle', files: { 'main.mjs': "import { b } from './b.mjs';\nexport const a = b;\n",
                                            'b.mjs': "import { a } from './main.mjs';\nexport const b = () => a;\n" },
          error: /import cycle: js\/main\.mjs → js\/b\.mjs → js\/main\.mjs/ },
        { name: 'a missing module', files: { 'main.mjs': "import { a } from './gone.mjs';\n" },
          error: /js\/gone\.mjs: cannot be read \(ENOENT\)/ },
        { name: 'a module that does not compile', files: { 'main.mjs': "import { a } from './a.mjs';\nconst a = 2;\n", 'a.mjs': ok },
          error: /the joined script does not compile: Identifier 'a' has already been declared/ },
    ];
    for (const c of cases) {
        assert.throws(() => joinPage(sources(c.files)), c.error, c.name);
    }
    const noTag = lib.tempDir('varnel-join-');
    fs.writeFileSync(path.join(noTag, 'page.html'), '<!doctype html>\n<script src="js/main.mjs"></script>\n');
    assert.throws(() => joinPage(noTag), /page\.html: no <script type="module"/, 'a page without its module script tag');
});
