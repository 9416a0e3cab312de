'use strict';
// The Node.js package purlane against two virtual modules.
//
// Environment (set by CTest): PURLANE_LIBRARY, the virtual build of
// libPurlane; PURLANE_VM, the purlane-vm tool; PURLANE_VIRTUAL_DIR, the
// folder of that library; PURLANE_TEST_ABI_DUMP, a program printing the C
// header's layout. Each test gets its own state file.

const { test, describe, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { setTimeout: sleep } = require('node:timers/promises');

const packageDir = path.resolve(__dirname, '../../../bindings/node');
const purlane = require(packageDir);
const koffi = require(require.resolve('koffi', { paths: [packageDir] }));

const VM = process.env.PURLANE_VM;
const skip = !process.env.PURLANE_LIBRARY || !VM ? 'PURLANE_LIBRARY and PURLANE_VM name the virtual build' : false;

// Two modules; the keys before the first "[module]" line are module 1's.
const TWO_MODULES = 'serial=JS-A\nversion=7\n[module]\nserial=JS-B\nversion=9\n';
const PATH_A = 'vm:module';
const PATH_B = 'vm:module/2';

let folder;
let stateFile;

function writeState(text) {
  fs.writeFileSync(stateFile, text);
}

beforeEach(() => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'purlane-node-'));
  stateFile = path.join(folder, 'modules.txt');
  writeState(TWO_MODULES);
  // the library reads the variable at every device operation
  process.env.PURLANE_VIRTUAL_MODULE = stateFile;
});

afterEach(() => {
  fs.rmSync(folder, { recursive: true, force: true });
});

/** Change the modules as another program would, through purlane-vm. */
function vm(...args) {
  const run = spawnSync(VM, args, { encoding: 'utf8', timeout: 30000 });
  assert.equal(run.status, 0, `purlane-vm ${args.join(' ')}: ${run.stderr}`);
}

async function withModule(options, body) {
  const m = await purlane.open(options);
  try {
    return await body(m);
  } finally {
    await m.close();
  }
}

function seenByAnotherHandle(serial, relay) {
  return withModule({ serial }, (m) => m.relay(relay).isOn());
}

/** Assert that @p promise rejects with exactly the class @p cls. */
async function rejectsWith(promise, cls) {
  const e = await promise.then(
    () => assert.fail(`resolved, ${cls.name} expected`),
    (err) => err);
  assert.equal(e.constructor, cls, `${e.name}: ${e.message}`);
  assert.ok(e instanceof purlane.PurlaneError);
  assert.equal(e.name, cls.name);
  assert.equal(e.code, cls.code);
  assert.ok(e.message.startsWith(purlane.strerror(cls.code)), e.message);
  return e;
}

describe('listing', { skip }, () => {
  test('every module with its path, serial number and version', async () => {
    const modules = await purlane.listModules();
    assert.deepEqual(
      modules.map((m) => [m.path, m.serial, [...m.serialBytes], m.version, m.identified, m.status, m.ok,
        m.kind, m.relays]),
      [[PATH_A, 'JS-A', [...Buffer.from('JS-A')], 7, true, 0, true, 'purlane', 2],
        [PATH_B, 'JS-B', [...Buffer.from('JS-B')], 9, true, 0, true, 'purlane', 2]]);
    assert.equal(modules[0].reason, purlane.strerror(0));
  });

  for (const [fault, cls] of [['deny', purlane.PermissionDenied], ['exclusive', purlane.Busy],
    ['bad-signature', purlane.NotIdentified], ['silent', purlane.Timeout]]) {
    test(`a module with the fault ${fault} is listed with its reason`, async () => {
      vm('--serial', 'JS-B', 'fault', fault);
      const [a, b] = await purlane.listModules();
      assert.equal(a.ok, true);
      assert.deepEqual([b.path, b.status, b.identified, b.ok], [PATH_B, cls.code, false, false]);
      assert.equal(b.reason, purlane.strerror(cls.code));
    });
  }

  test('a serial number that is not ASCII: text and exact bytes, either opens it', async () => {
    const bytes = Buffer.from('\u00e9t\u00e9-2', 'utf8');
    fs.writeFileSync(stateFile, Buffer.concat([Buffer.from('serial=JS-A\n[module]\nserial='), bytes,
      Buffer.from('\n')]));
    const info = (await purlane.listModules())[1];
    assert.equal(info.serial, '\u00e9t\u00e9-2');
    assert.deepEqual(info.serialBytes, bytes);
    for (const serial of [info.serial, info.serialBytes, new Uint8Array(bytes)]) {
      await withModule({ serial }, async (m) => {
        assert.equal(m.path, PATH_B);
        assert.deepEqual(await m.serialBytes(), bytes);
      });
    }
  });
});

describe('a session', { skip }, () => {
  test('open by serial number, bytes, path, or the first', async () => {
    for (const [options, p, serial, version] of [
      [{ serial: 'JS-B' }, PATH_B, 'JS-B', 9],
      [{ serial: Buffer.from('JS-A') }, PATH_A, 'JS-A', 7],
      [{ path: PATH_B }, PATH_B, 'JS-B', 9],
      [{ first: true }, PATH_A, 'JS-A', 7]]) {
      const m = await purlane.open(options);
      assert.deepEqual([m.path, await m.serial(), await m.version()], [p, serial, version]);
      await m.close();
      assert.equal(m.closed, true);
    }
  });

  test('relays switch on their own module', async () => {
    await withModule({ serial: 'JS-B' }, async (b) => {
      await b.relay(1).on();
      assert.equal(await b.relay(1).isOn(), true);
      assert.equal(await b.relay(2).isOn(), false);
      assert.equal(await seenByAnotherHandle('JS-B', 1), true);
      assert.equal(await seenByAnotherHandle('JS-A', 1), false);
      await b.relay(2).set(true);
      await b.relay(1).off();
      assert.deepEqual([await b.relay(1).isOn(), await b.relay(2).isOn()], [false, true]);
    });
  });

  test('calls of one module take turns, two modules go on at once', async () => {
    await withModule({ serial: 'JS-A' }, (a) => withModule({ serial: 'JS-B' }, async (b) => {
      const work = async (m, relay) => {
        for (let i = 0; i < 10; i++) {
          await m.relay(relay).set(i % 2 === 0);
          assert.equal(await m.relay(relay).isOn(), i % 2 === 0);
        }
      };
      await Promise.all([work(a, 1), work(a, 2), work(b, 1), work(b, 2)]);
    }));
  });

  test('close waits for queued calls, then calls reject', async () => {
    const m = await purlane.open({ serial: 'JS-A' });
    const version = m.version();
    const closed = m.close();
    assert.equal(m.closed, true);
    assert.equal(await version, 7);
    await closed;
    await m.close(); // twice is allowed
    for (const call of [() => m.version(), () => m.serial(), () => m.relay(1).on(),
      () => m.relay(2).isOn(), () => m.pulse(1, 0)]) {
      const e = await rejectsWith(call(), purlane.InvalidArgument);
      assert.match(e.message, /closed/);
    }
  });
});

// The two-relay module beside HID relay boards of 4, 8 and 1 relays.
const HID_BOARDS = 'serial=JS-A\nversion=7\n'
  + '[module]\nkind=hid-relay\nrelays=4\nserial=HRAB4\n'
  + '[module]\nkind=hid-relay\nrelays=8\nserial=HRAB8\n'
  + '[module]\nkind=hid-relay\nrelays=1\nserial=HRAB1\n';
const HID_LISTED = [['JS-A', 'purlane', 2, 7, true], ['HRAB4', 'hid-relay', 4, 0, true],
  ['HRAB8', 'hid-relay', 8, 0, true], ['HRAB1', 'hid-relay', 1, 0, true]];

/** Writes HID_BOARDS; false (the test skipped) when the virtual module
 *  does not simulate HID relay boards (it then lists them as modules). */
async function withBoards(t) {
  writeState(HID_BOARDS);
  const kinds = (await purlane.listModules()).map((m) => m.kind);
  if (kinds.join() !== HID_LISTED.map((b) => b[1]).join()) {
    t.skip('this virtual module does not simulate HID relay boards');
    return false;
  }
  return true;
}

describe('kinds of board', { skip }, () => {
  test('listing gives each board its kind and relay count', async (t) => {
    if (!await withBoards(t)) return;
    assert.deepEqual((await purlane.listModules()).map((m) => [m.serial, m.kind, m.relays, m.version, m.ok]),
      HID_LISTED);
  });

  for (const [serial, relays, numbers] of [['JS-B', 2, 'relays 1 and 2'], ['HRAB1', 1, 'relay 1'],
    ['HRAB4', 4, 'relays 1 to 4'], ['HRAB8', 8, 'relays 1 to 8']]) {
    test(`every relay of ${serial}: ${numbers}`, async (t) => {
      if (serial.startsWith('HR') && !await withBoards(t)) return;
      const off = Array(relays).fill(false);
      const on = Array(relays).fill(true);
      await withModule({ serial }, async (m) => {
        assert.deepEqual([m.kind, m.relays], [serial === 'JS-B' ? 'purlane' : 'hid-relay', relays]);
        assert.deepEqual(await m.getRelays(), off);
        // the last relay is the highest bit of the mask
        await m.relay(relays).on();
        assert.deepEqual(await m.getRelays(), [...off.slice(1), true]);
        assert.equal(await seenByAnotherHandle(serial, relays), true);
        await m.setAll(true);
        assert.deepEqual(await withModule({ serial }, (other) => other.getRelays()), on);
        await m.relay(1).off();
        assert.deepEqual(await m.getRelays(), [false, ...on.slice(1)]);
        await m.setAll(false);
        assert.deepEqual(await m.getRelays(), off);
        for (const call of [() => m.relay(relays + 1).on(), () => m.relay(0).isOn()]) {
          const e = await rejectsWith(call(), purlane.InvalidArgument);
          assert.match(e.message, new RegExp(`no relay \\d+: the module has ${numbers}$`));
        }
      });
    });
  }

  test('a HID relay board has no version: NotSupported', async (t) => {
    if (!await withBoards(t)) return;
    await withModule({ serial: 'HRAB4' }, async (m) => {
      const e = await rejectsWith(m.version(), purlane.NotSupported);
      assert.equal(e.resultName, 'not-supported');
      assert.equal(await m.serial(), 'HRAB4');
      await m.relay(4).on();
      assert.equal(await m.relay(4).isOn(), true);
    });
  });

  // A fault of HRAB4 while it is open, the call then made, the error; the
  // handle works again once the fault is gone.
  for (const [change, call, cls] of [
    [['fault', 'silent'], (m) => m.getRelays(), purlane.Timeout],
    [['fault', 'silent'], (m) => m.setAll(true), purlane.Timeout],
    [['fault', 'fail-write'], (m) => m.setAll(true), purlane.IOFailure],
    [['fault', 'fail-read'], (m) => m.getRelays(), purlane.IOFailure],
    [['unplug'], (m) => m.getRelays(), purlane.Unplugged],
  ]) {
    test(`a HID relay board with ${change.join(' ')}: ${cls.name}`, async (t) => {
      if (!await withBoards(t)) return;
      await withModule({ serial: 'HRAB4' }, async (m) => {
        vm('--serial', 'HRAB4', ...change);
        await rejectsWith(call(m), cls);
        await withModule({ serial: 'HRAB8' }, (other) => other.setAll(true));
        if (change[0] === 'fault') {
          vm('--serial', 'HRAB4', 'fault', 'none');
          await m.setAll(false);
          assert.deepEqual(await m.getRelays(), [false, false, false, false]);
        }
      });
    });
  }
});

describe('choosing without a serial number or path', { skip }, () => {
  for (const [stateText, fragments] of [
    [TWO_MODULES, ['2 relay modules are present', "'JS-A' (vm:module)", "'JS-B' (vm:module/2)"]],
    // one that does not answer is still one that could be switched
    [`${TWO_MODULES}fault=silent\n`, ["'JS-A' (vm:module)", 'vm:module/2 (not asked: the module did not answer in time)']],
    ['serial=JS-A\n[module]\nserial=JS-B\n[module]\nserial=JS-C\n', ['3 relay modules', "'JS-C'"]],
  ]) {
    test(`several modules are refused: ${fragments[0]}`, async () => {
      writeState(stateText);
      for (const options of [undefined, {}, { first: false }]) {
        const e = await purlane.open(options).then(() => assert.fail('opened'), (err) => err);
        assert.ok(e instanceof purlane.SeveralModules && e instanceof purlane.Ambiguous, e.message);
        assert.deepEqual([e.name, e.code], ['SeveralModules', purlane.Ambiguous.code]);
        for (const f of [...fragments, 'open({ serial })', 'open({ path })', 'open({ first: true })']) {
          assert.ok(e.message.includes(f), `${f} in ${e.message}`);
        }
        assert.deepEqual(e.modules.map((m) => m.path), (await purlane.listModules()).map((m) => m.path));
      }
      await withModule({ first: true }, (m) => assert.equal(m.path, PATH_A));
    });
  }

  for (const [stateText, p] of [['serial=JS-A\n', PATH_A], ['plugged=0\n[module]\nserial=JS-B\n', PATH_B]]) {
    test(`the only module present is taken: ${p}`, async () => {
      writeState(stateText);
      await withModule({}, (m) => assert.equal(m.path, p));
    });
  }
});

describe('failures', { skip }, () => {
  // open() options, the error, what its message says
  for (const [options, cls, fragments] of [
    [{ serial: 'JS-Z' }, purlane.NotFound, ["'JS-Z'", "present: 'JS-A' (vm:module), 'JS-B' (vm:module/2)"]],
    [{ path: 'vm:module/9' }, purlane.NotFound, ["'vm:module/9'", "'JS-A' (vm:module)"]],
    [{ serial: 'JS-A', first: true }, purlane.InvalidArgument, ['first: true']],
  ]) {
    test(`open ${JSON.stringify(options)}: the message says what is present`, async () => {
      const e = await rejectsWith(purlane.open(options), cls);
      for (const f of fragments) assert.ok(e.message.includes(f), `${f} in ${e.message}`);
    });
  }

  test('a wrong relay is named', async () => {
    await withModule({ serial: 'JS-B' }, async (m) => {
      for (const call of [() => m.relay(3).on(), () => m.relay(0).isOn(), () => m.pulse(3, 0.1)]) {
        const e = await rejectsWith(call(), purlane.InvalidArgument);
        assert.match(e.message, /no relay \d: the module has relays 1 and 2/);
      }
    });
  });

  for (const [stateText, options, cls] of [
    [TWO_MODULES, { serial: 'JS-Z' }, purlane.NotFound],
    [TWO_MODULES, { path: 'vm:module/9' }, purlane.NotFound],
    ['serial=JS-A\n[module]\nserial=JS-A\n', { serial: 'JS-A' }, purlane.Ambiguous],
    [`${TWO_MODULES}fault=deny\n`, { path: PATH_B }, purlane.PermissionDenied],
    [`${TWO_MODULES}fault=exclusive\n`, { path: PATH_B }, purlane.Busy],
    [`${TWO_MODULES}fault=bad-signature\n`, { path: PATH_B }, purlane.NotIdentified],
    [`${TWO_MODULES}fault=silent\n`, { path: PATH_B }, purlane.Timeout],
    [TWO_MODULES, { serial: 'S'.repeat(63) }, purlane.InvalidArgument],
    [TWO_MODULES, { serial: 'JS-A', path: PATH_A }, purlane.InvalidArgument],
    ['plugged=0\n', {}, purlane.NotFound],
  ]) {
    test(`open ${JSON.stringify(options).slice(0, 40)} gives ${cls.name}`, async () => {
      writeState(stateText);
      await rejectsWith(purlane.open(options), cls);
    });
  }

  // What happens to module B while it is open, the call then made, the
  // error, and whether the same handle works again once the fault is gone.
  for (const [change, call, cls, recovers] of [
    [['fault', 'silent'], (m) => m.version(), purlane.Timeout, true],
    [['fault', 'other-code'], (m) => m.relay(1).isOn(), purlane.UnexpectedReply, true],
    [['fault', 'fail-write'], (m) => m.relay(2).on(), purlane.IOFailure, true],
    [['fault', 'fail-write'], (m) => m.setAll(true), purlane.IOFailure, true],
    [['fault', 'silent'], (m) => m.getRelays(), purlane.Timeout, true],
    [['unplug'], (m) => m.relay(1).on(), purlane.Unplugged, false],
    [null, (m) => m.relay(3).on(), purlane.InvalidArgument, true],
  ]) {
    test(`${change ? change.join(' ') : 'no change'}: ${cls.name}`, async () => {
      await withModule({ serial: 'JS-B' }, async (m) => {
        if (change) vm('--serial', 'JS-B', ...change);
        await rejectsWith(call(m), cls);
        assert.equal(await withModule({ serial: 'JS-A' }, (a) => a.version()), 7);
        if (recovers) {
          vm('--serial', 'JS-B', 'fault', 'none');
          assert.equal(await m.version(), 9);
        }
      });
    });
  }

  test('a relay number that does not fit the library', async () => {
    await withModule({ serial: 'JS-A' }, (m) => {
      assert.throws(() => m.relay(2 ** 32 + 1), purlane.InvalidArgument);
      assert.throws(() => m.relay(1.5), TypeError);
      assert.throws(() => m.relay('1'), TypeError);
    });
  });

  test('Busy while another program holds the exchange; the wait is off the main thread', async () => {
    await withModule({ serial: 'JS-B' }, async (m) => {
      const holder = spawn(VM, ['--serial', 'JS-B', 'hold', '5'], { stdio: ['ignore', 'pipe', 'inherit'] });
      const exited = new Promise((resolve) => holder.on('exit', resolve));
      try {
        const [line] = await once(readline.createInterface({ input: holder.stdout }), 'line');
        assert.equal(line, 'held');
        // the call waits for its turn; meanwhile the event loop goes on
        let ticks = 0;
        const timer = setInterval(() => ticks++, 50);
        const started = Date.now();
        try {
          await rejectsWith(m.relay(1).on(), purlane.Busy);
        } finally {
          clearInterval(timer);
        }
        const waited = Date.now() - started;
        assert.ok(waited >= purlane.BUSY_TIMEOUT_MS - 200 && waited < 4500, `waited ${waited} ms`);
        assert.ok(ticks >= 20, `the event loop ticked ${ticks} times`);
        // module A is not held
        await withModule({ serial: 'JS-A' }, (a) => a.relay(1).on());
      } finally {
        await exited;
      }
      await m.relay(1).on();
      assert.equal(await m.relay(1).isOn(), true);
    });
  });
});

describe('pulse', { skip }, () => {
  test('on for the time, then off', async () => {
    await withModule({ serial: 'JS-B' }, async (m) => {
      const started = Date.now();
      const pulse = m.pulse(2, 0.8);
      // Seen ON from elsewhere while the pulse runs, however late it starts.
      let done = false;
      pulse.then(() => { done = true; }, () => { done = true; });
      let seen = false;
      while (!done && !(seen = await seenByAnotherHandle('JS-B', 2))) await sleep(20);
      assert.equal(seen, true);
      await pulse;
      assert.ok(Date.now() - started >= 790);
      assert.deepEqual([await m.relay(2).isOn(), await m.relay(1).isOn()], [false, false]);
    });
  });

  test('an aborted wait still switches off', async () => {
    await withModule({ serial: 'JS-A' }, async (m) => {
      const controller = new AbortController();
      setTimeout(() => controller.abort(), 300);
      const started = Date.now();
      await assert.rejects(m.pulse(1, 10, { signal: controller.signal }), { name: 'AbortError' });
      assert.ok(Date.now() - started < 5000);
      assert.equal(await seenByAnotherHandle('JS-A', 1), false);
    });
  });

  test('a failure to switch on is the error given', async () => {
    await withModule({ serial: 'JS-A' }, async (m) => {
      vm('--serial', 'JS-A', 'unplug');
      await rejectsWith(m.pulse(1, 0.1), purlane.Unplugged);
      await assert.rejects(m.pulse(1, -1), RangeError);
    });
  });

  test('a duration as the tool takes it', async () => {
    await withModule({ serial: 'JS-B' }, async (m) => {
      const started = Date.now();
      await m.pulse(1, '300ms');
      assert.ok(Date.now() - started >= 290);
      assert.equal(await m.relay(1).isOn(), false);
    });
  });

  test('durations in milliseconds', () => {
    for (const [duration, ms] of [['1ms', 1], ['500ms', 500], ['2s', 2000], ['5m', 300000], ['1h', 3600000],
      ['1m30s', 90000], ['1h2m3s4ms', 3723004], ['24h', 86400000], [0.25, 250], [3, 3000]]) {
      assert.equal(purlane._durationMs(duration), ms, duration);
    }
  });

  // refused before the relay is touched, with the error class
  for (const [duration, cls] of [['2x', RangeError], ['', RangeError], ['0ms', RangeError],
    ['1.5s', RangeError], ['30s1m', RangeError], ['24h1ms', RangeError],
    ['99999999999999999999s', RangeError], [NaN, RangeError], [Infinity, RangeError],
    [null, TypeError], [true, TypeError], [[1], TypeError]]) {
    test(`the duration ${typeof duration === 'string' ? `'${duration}'` : String(duration)} is refused, naming the forms taken`, async () => {
      await withModule({ serial: 'JS-B' }, async (m) => {
        const e = await m.pulse(1, duration).then(() => assert.fail('pulsed'), (err) => err);
        assert.equal(e.constructor, cls, e.message);
        assert.match(e.message, /duration|seconds/);
        if (typeof duration === 'string') assert.ok(e.message.includes(`'${duration}'`) && e.message.includes("'1m30s'"));
        assert.equal(await m.relay(1).isOn(), false);
      });
    });
  }
});

describe('loading the library', { skip }, () => {
  function runNode(code, env) {
    return spawnSync(process.execPath, ['-e', code], { env, encoding: 'utf8', timeout: 60000 });
  }

  test('found by the dynamic linker without PURLANE_LIBRARY', () => {
    const env = { ...process.env, LD_LIBRARY_PATH: process.env.PURLANE_VIRTUAL_DIR };
    delete env.PURLANE_LIBRARY;
    const run = runNode(`const p = require(${JSON.stringify(packageDir)});
      p.listModules().then((m) => console.log(m.length, p.libraryPath()));`, env);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.stdout.split(/\s+/).filter(Boolean), ['2', 'libPurlane.so.1']);
  });

  for (const [library, message] of [['/nonexistent/libPurlane.so.1', 'set PURLANE_LIBRARY'],
    ['libm.so.6', 'does not export prl_list_modules']]) {
    test(`${library}: LibraryNotFound`, () => {
      const run = runNode(`const p = require(${JSON.stringify(packageDir)});
        p.listModules().catch((e) => console.log(e instanceof p.LibraryNotFound, e.message));`,
      { ...process.env, PURLANE_LIBRARY: library });
      assert.equal(run.status, 0, run.stderr);
      assert.ok(run.stdout.startsWith('true '), run.stdout);
      assert.ok(run.stdout.includes(message), run.stdout);
    });
  }
});

// The real library, listing on libuv's worker threads at once: hidapi's
// shared error text must not be freed twice (it aborted the process).
test('listModules() at once on the real library', {
  skip: process.env.PURLANE_HIDAPI_LIBRARY ? false : 'PURLANE_HIDAPI_LIBRARY not set',
}, () => {
  const code = `const p = require(${JSON.stringify(packageDir)});
    (async () => {
      for (let round = 0; round < 50; round++)
        await Promise.all(Array.from({ length: 16 }, () => p.listModules()));
      console.log('listed');
    })();`;
  const run = spawnSync(process.execPath, ['-e', code], {
    env: { ...process.env, PURLANE_LIBRARY: process.env.PURLANE_HIDAPI_LIBRARY },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'listed');
});

test('declarations match the C header', { skip: process.env.PURLANE_TEST_ABI_DUMP ? false : 'PURLANE_TEST_ABI_DUMP not set' }, () => {
  const c = JSON.parse(execFileSync(process.env.PURLANE_TEST_ABI_DUMP, { encoding: 'utf8' }));
  for (const [type, size, offsets] of [[purlane._ModuleInfoType, c.size, c.offsets],
    [purlane._BoardInfoType, c.board_size, c.board_offsets]]) {
    assert.equal(koffi.sizeof(type), size);
    assert.deepEqual(Object.fromEntries(Object.keys(offsets).map((f) => [f, koffi.offsetof(type, f)])), offsets);
  }
  assert.deepEqual([purlane.PATH_MAX, purlane.SERIAL_MAX, purlane.RELAYS_MAX, purlane.REPLY_TIMEOUT_MS,
    purlane.BUSY_TIMEOUT_MS], [c.PRL_PATH_MAX, c.PRL_SERIAL_MAX, c.PRL_RELAYS_MAX, c.PRL_REPLY_TIMEOUT_MS,
    c.PRL_BUSY_TIMEOUT_MS]);
  assert.deepEqual(Object.fromEntries(Object.entries(purlane.kinds).map(([k, v]) => [`PRL_KIND_${k}`, v])), c.kinds);
  // every code of the header's list: the same value here, the class for
  // it, and the library's name for it (what the tool's JSON prints)
  const classes = {
    PRL_E_NOT_FOUND: purlane.NotFound, PRL_E_PERMISSION: purlane.PermissionDenied,
    PRL_E_BUSY: purlane.Busy, PRL_E_TIMEOUT: purlane.Timeout, PRL_E_UNPLUGGED: purlane.Unplugged,
    PRL_E_UNEXPECTED_REPLY: purlane.UnexpectedReply, PRL_E_NOT_IDENTIFIED: purlane.NotIdentified,
    PRL_E_INVALID_ARGUMENT: purlane.InvalidArgument, PRL_E_AMBIGUOUS: purlane.Ambiguous,
    PRL_E_IO: purlane.IOFailure, PRL_E_NO_MEMORY: purlane.OutOfMemory, PRL_E_NOT_SUPPORTED: purlane.NotSupported,
  };
  assert.deepEqual(Object.fromEntries(Object.entries(purlane.results).map(([k, v]) => [k === 'OK' ? 'PRL_OK' : `PRL_E_${k}`, v])),
    c.codes);
  const { PRL_OK, ...failures } = c.codes;
  assert.equal(PRL_OK, purlane.results.OK);
  assert.deepEqual(Object.fromEntries(Object.entries(classes).map(([n, cls]) => [n, cls.code])), failures);
  for (const [name, code] of Object.entries(c.codes)) {
    assert.equal(purlane.resultName(code), c.names[name]);
    if (code === PRL_OK) continue;
    const e = purlane._errorFor(code);
    assert.deepEqual([e.constructor, e.code, e.resultName], [classes[name], code, c.names[name]]);
  }
  // an unknown code from a newer library still carries its code
  const e = purlane._errorFor(99);
  assert.deepEqual([e.constructor, e.code, e.resultName], [purlane.PurlaneError, 99, 'unknown']);
});
