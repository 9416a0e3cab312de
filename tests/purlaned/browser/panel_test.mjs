// purlaned's web panel in a real headless Chromium, driven by puppeteer-core:
// two virtual modules (and a HID relay board of eight relays, where the
// simulator has that kind), a broker of the test's own, and the service with
// both front doors. Each check has its own bound; any failure exits 1 with the
// service's log.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';

const { values: opts } = parseArgs({
  options: {
    purlaned: { type: 'string' }, vm: { type: 'string' }, 'virtual-dir': { type: 'string' },
    screenshot: { type: 'string' },
  },
});
const chromium = process.env.PURLANE_CHROMIUM || '/usr/bin/chromium';
const mosquitto = fs.existsSync('/usr/sbin/mosquitto') ? '/usr/sbin/mosquitto' : 'mosquitto';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'purlaned-panel-'));
const stateFile = path.join(work, 'modules.txt');
const children = [];
const logs = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function vm(serial, ...args) {
  return execFileSync(opts.vm, ['--file', stateFile, ...(serial ? ['--serial', serial] : []), ...args],
    { encoding: 'utf8', timeout: 10000 });
}
const relayOf = (serial, n) => vm(serial, 'show').match(new RegExp(`relay${n}=([01])`))[1];

async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// True when something accepts a connection on 127.0.0.1:port.
function answers(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

async function until(what, check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(20);
  }
}

function start(name, file, args, env) {
  const log = path.join(work, name + '.log');
  const fd = fs.openSync(log, 'w');
  const childEnv = { ...process.env, ...env };
  delete childEnv.JOURNAL_STREAM;
  const child = spawn(file, args, { env: childEnv, stdio: ['ignore', 'ignore', fd] });
  fs.closeSync(fd);
  children.push(child);
  logs.push([name, log]);
  return { child, log: () => fs.readFileSync(log, 'utf8') };
}

// Ends a started program: SIGTERM, SIGKILL after 5 s; resolves once it ended.
function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => {
    const t = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.on('exit', () => { clearTimeout(t); r(); });
    child.kill('SIGTERM');
  });
}

// The service asks every client for its token.
const TOKEN = 'panel-T0ken-0123456789';
const tokenFile = path.join(work, 'token');
fs.writeFileSync(tokenFile, TOKEN + '\n', { mode: 0o600 });

// purlaned on a free port, or on the one @p port names.
async function service(name, ...args) {
  return serviceOn(0, name, ...args);
}
async function serviceOn(listen, name, ...args) {
  const s = start(name, opts.purlaned, ['--poll-interval', '0.3', '--http-listen', `127.0.0.1:${listen}`,
    '--http-token-file', tokenFile, ...args],
    { LD_LIBRARY_PATH: opts['virtual-dir'], PURLANE_VIRTUAL_MODULE: stateFile });
  let port;
  await until(`${name} listening`, () => {
    port = s.log().match(/HTTP API and panel on http:\/\/[^ ]*:(\d+)\//)?.[1];
    return port;
  }, 5000);
  return { ...s, url: `http://127.0.0.1:${port}/` };
}

// Another program holding a module until it is killed or @p seconds passed.
async function hold(serial, seconds) {
  const p = spawn(opts.vm, ['--file', stateFile, '--serial', serial, 'hold', String(seconds)],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(p);
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  await until(`${serial} held`, () => out.includes('held'), 5000);
  return p;
}

const card = (m) => `section.card[data-module="${m}"]`;
const switchOf = (m, n) => `${card(m)} [data-relay="${n}"] input.switch`;

async function main() {
  vm(null, 'set', 'serial', 'MOD-A');
  vm(null, 'add', 'MOD-B');
  const mqttPort = await freePort();
  fs.writeFileSync(path.join(work, 'mosquitto.conf'),
    `listener ${mqttPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  start('mosquitto', mosquitto, ['-c', path.join(work, 'mosquitto.conf')]);
  await until('mosquitto listening', () => answers(mqttPort), 10000);
  const svc = await service('purlaned', '--mqtt-host', '127.0.0.1', '--mqtt-port', String(mqttPort),
    '--instance', 'panel');
  await until('broker connection', () => svc.log().includes('module(s) published'), 10000);

  const browser = await puppeteer.launch({
    executablePath: chromium, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('requestfailed', (r) => { if (!r.url().endsWith('/api/events')) problems.push('failed ' + r.url()); });
    await page.setViewport({ width: 760, height: 330, deviceScaleFactor: 1 });
    // The token as if typed in once before (the token form is tried below).
    await page.evaluateOnNewDocument((t) => sessionStorage.setItem('purlane-token', t), TOKEN);
    await page.goto(svc.url, { waitUntil: 'domcontentloaded' });

    // Both modules, online, each name (here its serial number) shown once.
    for (const m of ['MOD-A', 'MOD-B'])
      await page.waitForSelector(`${card(m)}[data-availability="online"]`, { timeout: 3000 });
    const cards = await page.$$eval('section.card', (cs) => cs.map((c) => c.textContent));
    if (cards.length !== 2 || cards[0].split('MOD-A').length !== 2 || cards[1].split('MOD-B').length !== 2 ||
        !cards[0].includes('firmware 1'))
      throw new Error('cards: ' + JSON.stringify(cards));
    console.log('ok: both modules shown, each serial number once');

    // A click on relay 1's switch turns that relay on.
    await page.click(switchOf('MOD-A', 1));
    await until('MOD-A relay 1 on in the module', () => relayOf('MOD-A', 1) === '1', 2000);
    await page.waitForFunction((s) => document.querySelector(s).checked, { timeout: 1000 }, switchOf('MOD-A', 1));
    if (relayOf('MOD-A', 2) !== '0' || relayOf('MOD-B', 1) !== '0') throw new Error('another relay switched');
    console.log('ok: a click switched MOD-A relay 1 on');

    // A relay switched over MQTT changes on the page within a second.
    execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(mqttPort), '-q', '1',
      '-t', 'purlane/panel/MOD-B/relay/2/set', '-m', 'ON'], { timeout: 5000 });
    await page.waitForFunction((s) => document.querySelector(s).checked, { timeout: 1000 }, switchOf('MOD-B', 2));
    console.log('ok: MOD-B relay 2 switched over MQTT shows on the page');

    // Another program switching a relay shows too (the service's poll).
    vm('MOD-B', 'set', 'relay2', '0');
    await page.waitForFunction((s) => !document.querySelector(s).checked, { timeout: 1000 }, switchOf('MOD-B', 2));
    vm('MOD-B', 'set', 'relay2', '1');
    await page.waitForFunction((s) => document.querySelector(s).checked, { timeout: 1000 }, switchOf('MOD-B', 2));
    console.log('ok: a switch by another program shows on the page');

    if (opts.screenshot) {
      await sleep(400); // the switches' transitions
      await page.screenshot({ path: opts.screenshot });
      console.log('screenshot: ' + opts.screenshot);
    }

    // The pulse button: on now, off after its time.
    await page.$eval(`${card('MOD-A')} input.ms`, (i) => { i.value = '400'; });
    await page.click(`${card('MOD-A')} [data-relay="2"] button.pulse`);
    await until('MOD-A relay 2 on by its pulse', () => relayOf('MOD-A', 2) === '1', 1500);
    await page.waitForFunction((s) => document.querySelector(s).checked, { timeout: 1000 }, switchOf('MOD-A', 2));
    await page.waitForFunction((s) => !document.querySelector(s).checked, { timeout: 2000 }, switchOf('MOD-A', 2));
    if (relayOf('MOD-A', 2) !== '0') throw new Error('the pulse did not end in the module');
    console.log('ok: the pulse button pulsed MOD-A relay 2');

    // A pulse length that is no whole number of 1 ms or more is not sent.
    const pulses = [];
    page.on('request', (r) => { if (r.url().endsWith('/pulse')) pulses.push(r.url()); });
    for (const bad of ['', '0', '1.5', '-3', '3600001']) {
      await page.$eval(`${card('MOD-A')} input.ms`, (i, v) => { i.value = v; }, bad);
      await page.click(`${card('MOD-A')} [data-relay="2"] button.pulse`);
      await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-invalid') === 'true',
        { timeout: 1000 }, `${card('MOD-A')} input.ms`);
      const text = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
      if (!text.includes('whole number of milliseconds')) throw new Error(`pulse length ${bad}: ${text}`);
      await page.$eval(`${card('MOD-A')} input.ms`, (i) => { i.value = '400'; i.dispatchEvent(new Event('input')); });
    }
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    if (pulses.length || relayOf('MOD-A', 2) !== '0') throw new Error('a bad pulse length was sent: ' + pulses);
    await page.click('#message-dismiss');
    console.log('ok: a bad pulse length is refused in the page');

    // A click shows the request as pending until the answer comes: here
    // another program holds the module for a moment, then lets it go.
    const row = (m, n) => `${card(m)} [data-relay="${n}"]`;
    let holder = await hold('MOD-A', 1.5);
    await page.click(switchOf('MOD-A', 1));
    await page.waitForSelector(`${row('MOD-A', 1)}[data-pending="true"]`, { timeout: 1000 });
    const pending = await page.$eval(row('MOD-A', 1), (r) =>
      [r.querySelector('.state').textContent, r.querySelector('input').disabled, r.querySelector('button').disabled]);
    if (pending.join() !== 'turning off…,true,true') throw new Error('pending shows ' + pending);
    await page.waitForSelector(`${row('MOD-A', 1)}:not([data-pending])`, { timeout: 5000 });
    const done = await page.$eval(row('MOD-A', 1), (r) => [r.querySelector('.state').textContent,
      r.querySelector('input').checked, r.querySelector('input').disabled]);
    if (done.join() !== 'off,false,false' || relayOf('MOD-A', 1) !== '0') throw new Error('outcome shows ' + done);
    if (!(await page.$eval('#message', (m) => m.hidden))) throw new Error('an error shown after success');
    holder.kill();
    console.log('ok: a click is shown pending, then its outcome');

    // Held for longer than a command may wait: the switch goes back, and the
    // error says what to do until it is dismissed.
    holder = await hold('MOD-A', 8);
    await page.click(switchOf('MOD-A', 1));
    await page.waitForSelector(`${row('MOD-A', 1)}[data-pending="true"]`, { timeout: 1000 });
    await page.waitForSelector('#message:not([hidden])', { timeout: 6000 });
    const error = await page.$eval('#message-text', (m) => m.textContent);
    if (!/MOD-A relay 1: .*busy.*Another program is using the module: close it/.test(error))
      throw new Error('error says: ' + error);
    const after = await page.$eval(row('MOD-A', 1), (r) => [r.dataset.pending, r.querySelector('input').checked,
      r.querySelector('.state').textContent]);
    if (after.join() !== ',false,off') throw new Error('after the refusal: ' + after);
    await page.click('#message-dismiss');
    await page.waitForSelector('#message[hidden]', { timeout: 1000 });
    holder.kill();
    console.log('ok: a refused click goes back, says what to do, and can be dismissed');

    // A module unplugged shows as offline within 2 s, its switches disabled.
    const unplugged = Date.now();
    vm('MOD-B', 'unplug');
    await page.waitForSelector(`${card('MOD-B')}[data-availability="offline"]`, { timeout: 2000 });
    if (!(await page.$eval(switchOf('MOD-B', 1), (i) => i.disabled))) throw new Error('offline switch enabled');
    console.log(`ok: MOD-B offline on the page after ${Date.now() - unplugged} ms`);
    vm('MOD-B', 'plug');
    await page.waitForSelector(`${card('MOD-B')}[data-availability="online"]`, { timeout: 2000 });

    // A page of another site on this host opens event streams with <img>
    // tags: each is refused, and the panel still gets its stream.
    const evil = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html>' + Array.from({ length: 20 }, (_, i) =>
        `<img src="${svc.url}api/events?${i}">`).join(''));
    });
    await new Promise((r) => evil.listen(0, '127.0.0.1', r));
    try {
      const epage = await browser.newPage();
      await epage.goto(`http://localhost:${evil.address().port}/`, { waitUntil: 'domcontentloaded' });
      await epage.waitForFunction(() => [...document.images].every((i) => i.complete), { timeout: 5000 });
      const fresh = await browser.newPage();
      await fresh.evaluateOnNewDocument((t) => sessionStorage.setItem('purlane-token', t), TOKEN);
      await fresh.goto(svc.url, { waitUntil: 'domcontentloaded' });
      await fresh.waitForSelector('#live[data-live="true"]', { timeout: 3000 });
      vm('MOD-B', 'set', 'relay1', '1');
      await fresh.waitForFunction((s) => document.querySelector(s).checked, { timeout: 2000 }, switchOf('MOD-B', 1));
      await epage.close();
      await fresh.close();
    } finally {
      evil.close();
    }
    console.log('ok: streams opened from another site are refused; the panel keeps its own');

    // A HID relay board of eight relays on a phone's width: all eight drawn,
    // nothing wider than the screen, and its last relay switched by a tap.
    let board = true;
    try {
      vm(null, 'add', 'HR008', 'hid-relay', '8');
    } catch (e) {
      board = false;
      console.log('skip: purlane-vm cannot simulate a HID relay board');
    }
    if (board) {
      // A phone's viewport reloads the page; the board comes with the next
      // poll. Both slow down on a busy machine.
      await page.setViewport({ width: 360, height: 740, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
      await page.waitForSelector(`${card('HR008')}[data-availability="online"]`, { timeout: 10000 });
      const drawn = await page.$$eval(`${card('HR008')} [data-relay]`, (rs) => rs.map((r) => r.dataset.relay));
      if (drawn.join() !== '1,2,3,4,5,6,7,8') throw new Error('HR008 relays drawn: ' + drawn);
      const wide = await page.evaluate((c) => {
        const view = document.documentElement.clientWidth;
        const over = [...document.querySelectorAll(`${c} input.switch, ${c} button.pulse`)]
          .filter((x) => { const b = x.getBoundingClientRect(); return b.left < 0 || b.right > view || b.width === 0; });
        return { scroll: document.documentElement.scrollWidth, view, over: over.length };
      }, card('HR008'));
      if (wide.scroll > wide.view || wide.over) throw new Error('too wide for a phone: ' + JSON.stringify(wide));
      const facts = await page.$eval(`${card('HR008')} .facts`, (f) => f.textContent);
      if (!facts.includes('HID relay board, 8 relays') || facts.includes('firmware'))
        throw new Error('HR008 facts: ' + facts);
      await page.$eval(switchOf('HR008', 8), (i) => i.scrollIntoView());
      await page.tap(switchOf('HR008', 8));
      await until('HR008 relay 8 on in the board', () => relayOf('HR008', 8) === '1', 2000);
      await page.waitForFunction((s) => document.querySelector(s).checked, { timeout: 1000 }, switchOf('HR008', 8));
      if (relayOf('HR008', 7) !== '0') throw new Error('HR008 relay 7 switched too');
      if (opts.screenshot) {
        await sleep(400);
        await page.screenshot({ path: opts.screenshot.replace(/\.png$/, '') + '-phone.png', fullPage: true });
      }
      console.log('ok: a board of eight relays fits a phone, and its relay 8 switches');
    }

    // A module that keeps changing its serial number: its oldest names are
    // forgotten (a few kept per device), and their card leaves the page.
    let serial = 'MOD-B';
    for (let i = 0; i < 5; i++) {
      vm(serial, 'set', 'serial', `SHIFT-${i}`);
      serial = `SHIFT-${i}`;
      await page.waitForSelector(`${card(serial)}[data-availability="online"]`, { timeout: 5000 });
    }
    await page.waitForFunction((s) => !document.querySelector(s), { timeout: 3000 }, card('MOD-B'));
    if (!(await page.$(card('SHIFT-4')))) throw new Error('the newest name lost its card');
    console.log('ok: a forgotten module leaves the page');

    if (problems.length) throw new Error('page problems: ' + problems.join('; '));

    // The page asks for the token once and keeps it for the session.
    const guarded = await service('purlaned-token', '--mqtt-host', 'off');
    const tpage = await browser.newPage();
    await tpage.goto(guarded.url, { waitUntil: 'domcontentloaded' });
    await tpage.waitForSelector('#token-form:not([hidden])', { timeout: 3000 });
    if (await tpage.$('section.card')) throw new Error('cards shown without the token');
    await tpage.type('#token', TOKEN);
    await tpage.click('#token-form button');
    await tpage.waitForSelector(`${card('MOD-A')}[data-availability="online"]`, { timeout: 3000 });
    await tpage.reload({ waitUntil: 'domcontentloaded' });
    await tpage.waitForSelector(`${card('MOD-A')}[data-availability="online"]`, { timeout: 3000 });
    if (!(await tpage.$eval('#token-form', (f) => f.hidden))) throw new Error('asked for the token again');
    await tpage.click(switchOf('MOD-A', 1));
    await until('MOD-A relay 1 on from the token page', () => relayOf('MOD-A', 1) === '1', 2000);
    if (guarded.log().includes(TOKEN)) throw new Error('the token is in the log');
    console.log('ok: with a token the page asks once, keeps it, and switches');

    // The service starts again without a module the page shows (unplugged
    // meanwhile): the list the new stream begins with takes its card away.
    const port = await freePort();
    const first = await serviceOn(port, 'purlaned-before', '--mqtt-host', 'off');
    const rpage = await browser.newPage();
    await rpage.evaluateOnNewDocument((t) => sessionStorage.setItem('purlane-token', t), TOKEN);
    await rpage.goto(first.url, { waitUntil: 'domcontentloaded' });
    await rpage.waitForSelector(`${card('SHIFT-4')}[data-availability="online"]`, { timeout: 5000 });
    await rpage.waitForSelector('#live[data-live="true"]', { timeout: 3000 });
    await stop(first.child);
    vm('SHIFT-4', 'unplug');
    await serviceOn(port, 'purlaned-after', '--mqtt-host', 'off');
    await rpage.waitForFunction((s) => !document.querySelector(s), { timeout: 8000 }, card('SHIFT-4'));
    await rpage.waitForSelector(`${card('MOD-A')}[data-availability="online"]`, { timeout: 3000 });
    await rpage.waitForSelector('#live[data-live="true"]', { timeout: 3000 });
    console.log('ok: a module missing from the list of a new stream leaves the page');
  } finally {
    await browser.close();
  }
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error('FAILED: ' + (e.stack || e));
} finally {
  await Promise.all(children.map(stop));
  if (failed)
    for (const [name, log] of logs) console.error(`--- ${name}\n` + fs.readFileSync(log, 'utf8'));
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
