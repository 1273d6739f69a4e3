// Builds the page into dist/ (or the folder given as the first argument): one module script and
// one style sheet with content hashes in their names, the images they use, and index.html naming
// them.
'use strict';
const fs = require('fs');
const path = require('path');
const esbuild = require('esbuild');

const out = path.resolve(process.argv[2] || path.join(__dirname, 'dist'));
fs.rmSync(out, { recursive: true, force: true });

const result = esbuild.buildSync({
  absWorkingDir: __dirname,
  entryPoints: ['src/index.tsx'],
  bundle: true,
  outdir: out,
  entryNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  publicPath: '/',
  loader: { '.png': 'file' },
  jsx: 'automatic',
  jsxImportSource: 'preact',
  format: 'esm',
  target: ['es2020'],
  minify: true,
  metafile: true,
  logLevel: 'warning',
  define: { 'process.env.NODE_ENV': '"production"' },
  // Packages installed in the build tree (npm ci there) are found through NODE_PATH.
  nodePaths: (process.env.NODE_PATH || '').split(path.delimiter).filter(Boolean),
});

const outputs = Object.keys(result.metafile.outputs).map((file) => '/' + path.relative(out, path.resolve(__dirname, file)).split(path.sep).join('/'));
const script = outputs.find((file) => file.endsWith('.js'));
const style = outputs.find((file) => file.endsWith('.css'));
if (!script || !style) throw new Error('the build gave no script or no style sheet');

const page = fs.readFileSync(path.join(__dirname, 'index.html'), 'utf8')
  .replace('__ZENTILL_SCRIPT__', script)
  .replace('__ZENTILL_STYLE__', style);
fs.writeFileSync(path.join(out, 'index.html'), page);
