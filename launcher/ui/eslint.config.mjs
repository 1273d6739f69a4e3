// The page's lint: the hooks rules, and the order its folders import in. The test run names the
// build tree's packages (ZENTILL_UI_MODULES); by hand they are the ones beside this file.
import { createRequire } from 'node:module';
import path from 'node:path';

const modules = process.env.ZENTILL_UI_MODULES;
const require = createRequire(modules ? path.join(modules, 'resolve-from-here.js') : import.meta.url);
const tseslint = require('typescript-eslint');
const reactHooks = require('eslint-plugin-react-hooks');

// Each folder may import only folders below it, never one above or beside it:
// the root, then the screens it shows, the dialogs they open, shell, transport, lib.
const screens = ['client', 'dashboard', 'wizard'];
const below = (names) => names.map((name) => ({
  group: [`**/${name}`, `**/${name}/**`, `!./**`],
  message: `${name}/ sits above this folder in the page's import order (launcher/README.md)`,
}));
const layers = [
  { files: ['src/screens/root/**'], refused: [] },
  ...screens.map((screen) => ({
    files: [`src/screens/${screen}/**`],
    refused: ['root', ...screens.filter((other) => other !== screen)],
  })),
  { files: ['src/screens/dialogs/**'], refused: ['root', ...screens] },
  { files: ['src/shell/**'], refused: ['screens', 'root', ...screens, 'dialogs'] },
  { files: ['src/transport/**'], refused: ['screens', 'root', ...screens, 'dialogs', 'shell'] },
];

export default [
  { ignores: ['dist/**', 'node_modules/**', 'build.js'] },
  {
    files: ['src/**/*.ts', 'src/**/*.tsx'],
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: { ecmaFeatures: { jsx: true }, sourceType: 'module' },
    },
    plugins: { 'react-hooks': reactHooks },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  ...layers.map(({ files, refused }) => ({
    files,
    rules: {
      'no-restricted-imports': ['error', { patterns: below(refused) }],
    },
  })),
  // lib/ imports nothing of the page, a folder added later included.
  {
    files: ['src/lib/**'],
    rules: {
      'no-restricted-imports': ['error', {
        patterns: [{ group: ['../**'], message: "lib/ imports nothing of the page (launcher/README.md)" }],
      }],
    },
  },
];
