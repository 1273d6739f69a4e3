// Runs one group of the page's tests: `typecheck` (tsc over the page and these tests), `lint`
// (the page's `npm run lint`: the hooks rules and its folders' import order), `unit`
// (pure functions under node's test runner) or `browser` (the built page in headless Chromium).
// Usage: node run-tests.cjs <group> <ui build folder>   (the folder holds node_modules and dist)
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const [group, uiBin] = process.argv.slice(2);
if (!group || !uiBin) {
  console.error('usage: node run-tests.cjs typecheck|lint|unit|browser <ui build folder>');
  process.exit(2);
}
const modules = path.join(path.resolve(uiBin), 'node_modules');
const esbuild = require(require.resolve('esbuild', { paths: [modules] }));

function run(command, args, env = {}, cwd = undefined) {
  const result = spawnSync(command, args, { stdio: 'inherit', cwd, env: { ...process.env, ...env } });
  if (result.error) throw result.error;
  return result.status ?? 1;
}

if (group === 'typecheck') {
  // The sources find their packages in the build tree, not beside themselves.
  const config = path.join(path.resolve(uiBin), 'tsconfig.page-tests.json');
  fs.writeFileSync(config, JSON.stringify({
    extends: path.join(__dirname, 'tsconfig.json'),
    compilerOptions: {
      baseUrl: path.resolve(uiBin),
      paths: { '*': ['node_modules/@types/*', 'node_modules/*'] },
      typeRoots: [path.join(modules, '@types')],
    },
  }, null, 2));
  process.exit(run(process.execPath, [path.join(modules, 'typescript', 'bin', 'tsc'), '--noEmit', '-p', config]));
}

if (group === 'lint') {
  // In the sources, with the build tree's packages: the config reads ZENTILL_UI_MODULES.
  const ui = path.join(__dirname, '..', '..', 'ui');
  process.exit(run('npm', ['run', '--silent', 'lint'], {
    ZENTILL_UI_MODULES: modules,
    PATH: `${path.join(modules, '.bin')}${path.delimiter}${process.env.PATH}`,
  }, ui));
}

if (group !== 'unit' && group !== 'browser') {
  console.error(`unknown group ${group}`);
  process.exit(2);
}
const folder = path.join(__dirname, group);
const entries = fs.readdirSync(folder).filter((name) => name.endsWith('.test.ts')).map((name) => path.join(folder, name));
// Compiled next to node_modules, so the ES modules find playwright-core and the page's packages.
const out = path.join(path.resolve(uiBin), 'page-tests', group);
fs.rmSync(out, { recursive: true, force: true });
esbuild.buildSync({
  entryPoints: entries,
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  outdir: out,
  outExtension: { '.js': '.mjs' },
  jsx: 'automatic',
  jsxImportSource: 'preact',
  packages: 'external',
  sourcemap: 'inline',
  loader: { '.png': 'file' },
  logLevel: 'warning',
});
const compiled = fs.readdirSync(out).filter((name) => name.endsWith('.mjs')).sort().map((name) => path.join(out, name));
// One file at a time: each browser file launches one Chromium for all its cases. The time-out
// also bounds a whole file, whose cases take over a minute together on two loaded cores.
process.exit(run(process.execPath, ['--enable-source-maps', '--test', '--test-concurrency=1', '--test-timeout=300000', ...compiled], {
  ZENTILL_UI_BIN: path.resolve(uiBin),
  ZENTILL_PAGE_TESTS: __dirname,
}));
