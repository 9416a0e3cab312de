'use strict';
// The package installed from a path into an app, as its README says, from
// a checkout without node_modules (a fresh clone): the app's .npmrc sets
// install-links, npm copies the package and installs koffi into the app,
// and neither TypeScript nor Node's types come along. npm reaches the
// registry for koffi.
//
// Environment (set by run-node-tests.sh and CTest): PURLANE_TEST_NPM, the
// npm to run; PURLANE_LIBRARY, the virtual build of libPurlane.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const npm = process.env.PURLANE_TEST_NPM;
const packageDir = path.resolve(__dirname, '../../../bindings/node');
const skip = !npm || !process.env.PURLANE_LIBRARY ? 'PURLANE_TEST_NPM and PURLANE_LIBRARY not set' : false;

function run(command, args, cwd, env = process.env) {
  const r = spawnSync(command, args, { cwd, env, encoding: 'utf8', timeout: 240000 });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

test('installed from a path into an app, as the README says', { skip, timeout: 600000 }, (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'purlane-node-install-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  // the package folder as a clone has it
  const clone = path.join(scratch, 'purlane', 'bindings', 'node');
  fs.mkdirSync(clone, { recursive: true });
  for (const name of fs.readdirSync(packageDir)) {
    if (name !== 'node_modules') fs.cpSync(path.join(packageDir, name), path.join(clone, name), { recursive: true });
  }
  const app = path.join(scratch, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  // the README's steps
  fs.writeFileSync(path.join(app, '.npmrc'), 'install-links=true\n');
  run(npm, ['install', '--no-audit', '--no-fund', clone], app);

  const state = path.join(scratch, 'modules.txt');
  fs.writeFileSync(state, 'serial=APP-1\n[module]\nserial=APP-2\n');
  const env = { ...process.env, PURLANE_VIRTUAL_MODULE: state };
  const drive = "require('purlane').listModules().then((m) => console.log(m.map((i) => i.serial).join()))";
  const installed = () => {
    assert.ok(!fs.lstatSync(path.join(app, 'node_modules', 'purlane')).isSymbolicLink(), 'a copy, not a link');
    assert.ok(fs.existsSync(path.join(app, 'node_modules', 'koffi', 'package.json')));
    for (const dev of ['typescript', '@types']) {
      assert.ok(!fs.existsSync(path.join(app, 'node_modules', dev)), `${dev} installed`);
    }
    assert.deepEqual(fs.readdirSync(path.join(app, 'node_modules', 'purlane')).sort(),
      ['README.md', 'index.d.ts', 'index.js', 'package.json']);
    assert.equal(run(process.execPath, ['-e', drive], app, env).trim(), 'APP-1,APP-2');
  };
  installed();
  // and again from the app's lock file, as a later checkout of the app does
  fs.rmSync(path.join(app, 'node_modules'), { recursive: true });
  run(npm, ['ci', '--no-audit', '--no-fund'], app);
  installed();
});
