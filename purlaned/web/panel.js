// The panel: one card per module, with a switch for each of its relays (1
// to 8, as the board has), following the service's event stream, so that
// changes made anywhere show here.
'use strict';

const TOKEN_KEY = 'purlane-token';
let token = sessionStorage.getItem(TOKEN_KEY) || '';
const modules = new Map(); // name -> {card, relays: Map(n -> {input, state, pulse})}
const $ = (id) => document.getElementById(id);

function headers(json) {
  const h = {};
  if (token) h.Authorization = 'Bearer ' + token;
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

class NeedsToken extends Error {}
// A refusal from the service (status 0: the service did not answer).
class Refused extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

async function api(method, path, body) {
  let r;
  try {
    r = await fetch(path, {
      method, cache: 'no-store', headers: headers(body !== undefined),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new Refused(0, 'no answer from the service');
  }
  if (r.status === 401) throw new NeedsToken();
  const data = await r.json().catch(() => ({}));
  if (!r.ok) throw new Refused(r.status, data.error || r.status + ' ' + r.statusText);
  return data;
}

// What the person can do about a refusal.
function advice(e) {
  if (e.status === 0) return 'Check that purlaned is running, then reload this page.';
  if (e.status === 409 && /unplugged/.test(e.message)) return 'Plug the module in again, then try again.';
  if (e.status === 409) return 'Another program is using the module: close it or wait until it is done, then try again.';
  if (e.status === 502) return 'The module did not do it: unplug it and plug it in again, then try again.';
  if (e.status === 503) return 'The service is busy with other clients: try again in a moment.';
  if (e.status === 403) return 'Open this panel at the service\'s own address (for example http://127.0.0.1:8430/).';
  return 'Try again; if it keeps failing, the service\'s log says more (journalctl -u purlaned).';
}

function say(text) {
  $('message-text').textContent = text || '';
  $('message').hidden = !text;
}

function fail(name, n, e) {
  if (e instanceof NeedsToken) askToken();
  else say(`${name} relay ${n}: ${e.message}. ${advice(e)}`);
}

$('message-dismiss').addEventListener('click', () => say(''));

function askToken() {
  $('token-form').hidden = false;
  $('token').focus();
}

$('token-form').addEventListener('submit', (e) => {
  e.preventDefault();
  token = $('token').value.trim();
  sessionStorage.setItem(TOKEN_KEY, token);
  $('token').value = '';
  $('token-form').hidden = true;
  say('');
  follow();
});

function el(tag, props, ...children) {
  const n = document.createElement(tag);
  Object.assign(n, props || {});
  for (const c of children) n.append(c);
  return n;
}

// A module's relay count: given by the service, else as many as it listed.
function relayCount(m) {
  const n = Number(m.relay_count) || (m.relays || []).length;
  return Number.isInteger(n) && n >= 1 && n <= 8 ? n : 2;
}

const KINDS = { 'hid-relay': 'HID relay board' };

function card(m) {
  let entry = modules.get(m.name);
  if (!entry) {
    const count = relayCount(m);
    const c = el('section', { className: 'card' });
    c.dataset.module = m.name;
    c.dataset.relays = String(count);
    const badge = el('span', { className: 'badge' });
    const title = el('h2', {}, el('span', { className: 'name', textContent: m.name }), badge);
    const facts = el('p', { className: 'facts' });
    const ms = el('input', { type: 'number', min: 1, max: 3600000, step: 1, value: 500, className: 'ms' });
    ms.setAttribute('aria-label', 'pulse length in milliseconds for ' + m.name);
    ms.addEventListener('input', () => { ms.setCustomValidity(''); ms.removeAttribute('aria-invalid'); });
    c.append(title, facts);
    entry = { card: c, badge, facts, ms, relays: new Map() };
    const rows = el('div', { className: 'relays' });
    for (let n = 1; n <= count; n++) {
      const input = el('input', { type: 'checkbox', className: 'switch' });
      input.setAttribute('role', 'switch');
      const state = el('span', { className: 'state', textContent: '?' });
      const pulse = el('button', { type: 'button', className: 'pulse', textContent: 'Pulse' });
      const row = el('div', { className: 'relay' },
        el('label', {}, input, 'Relay ' + n, state), pulse);
      row.dataset.relay = String(n);
      input.addEventListener('change', () => send(m.name, n, input.checked));
      pulse.addEventListener('click', () => sendPulse(m.name, n));
      rows.append(row);
      entry.relays.set(n, { input, state, pulse, row, known: null, pending: false });
    }
    c.append(rows, el('label', { className: 'pulse-ms' }, 'Pulse for', ms, 'ms'));
    modules.set(m.name, entry);
    const list = $('modules');
    const after = [...list.children].find((x) => x.dataset.module > m.name);
    list.insertBefore(c, after || null);
    $('empty').hidden = true;
  }
  // The name is the serial number unless that is missing or taken: say it
  // only when it tells something the name does not.
  const facts = [];
  const kind = KINDS[m.kind];
  if (kind) facts.push(`${kind}, ${entry.relays.size} relay${entry.relays.size === 1 ? '' : 's'}`);
  if (m.serial === null || m.serial === undefined) facts.push('no serial number');
  else if (m.serial !== m.name) facts.push('serial ' + m.serial);
  if (m.version !== undefined && m.version !== null) facts.push('firmware ' + m.version);
  entry.facts.textContent = facts.join(' · ');
  if (m.availability) availability(m.name, m.availability);
  for (const r of m.relays || []) relay(m.name, r.relay, r.state);
  return entry;
}

// A module the service no longer knows (an absent one, dropped to make room
// for newer names) leaves the page.
function forget(name) {
  const entry = modules.get(name);
  if (!entry) return;
  entry.card.remove();
  modules.delete(name);
  if (modules.size === 0) $('empty').hidden = false;
}

function availability(name, value) {
  const entry = modules.get(name);
  if (!entry) return;
  const online = value === 'online';
  entry.card.classList.toggle('offline', !online);
  entry.card.dataset.availability = value;
  entry.badge.textContent = value;
  for (const r of entry.relays.values()) enable(entry, r);
}

function enable(entry, r) {
  const off = entry.card.classList.contains('offline');
  r.input.disabled = off || r.pending;
  r.pulse.disabled = off || r.pending;
}

// The state the service last reported; a relay with a request on its way
// shows that request until the answer comes.
function relay(name, n, state) {
  const r = modules.get(name)?.relays.get(n);
  if (!r) return;
  r.known = state;
  if (r.pending) return;
  r.input.checked = state === 'on';
  r.state.textContent = state === null ? '?' : state;
  r.input.setAttribute('aria-checked', String(state === 'on'));
}

// Run one request for a relay: shown as pending (its switch and button
// held) until it is answered, then the outcome, or the refusal and what to
// do about it.
async function request(name, n, what, method, path, body) {
  const entry = modules.get(name);
  const r = entry.relays.get(n);
  r.pending = true;
  r.row.dataset.pending = 'true';
  r.input.setAttribute('aria-busy', 'true');
  r.state.textContent = what;
  enable(entry, r);
  let state = r.known;
  try {
    state = (await api(method, path, body)).state;
    say('');
  } catch (e) {
    fail(name, n, e);
  } finally {
    r.pending = false;
    delete r.row.dataset.pending;
    r.input.removeAttribute('aria-busy');
    relay(name, n, state);
    enable(entry, r);
  }
}

function send(name, n, on) {
  return request(name, n, on ? 'turning on…' : 'turning off…', 'PUT',
    `/api/modules/${encodeURIComponent(name)}/relays/${n}`, { state: on ? 'on' : 'off' });
}

function sendPulse(name, n) {
  const field = modules.get(name).ms;
  const text = field.value.trim();
  const ms = Number(text);
  if (!/^[0-9]+$/.test(text) || ms < 1 || ms > 3600000) {
    field.setCustomValidity('Give the pulse length: a whole number of milliseconds from 1 to 3600000.');
    field.setAttribute('aria-invalid', 'true');
    field.reportValidity();
    say(`${name}: the pulse length must be a whole number of milliseconds from 1 to 3600000.`);
    return;
  }
  return request(name, n, 'pulsing…', 'POST', `/api/modules/${encodeURIComponent(name)}/relays/${n}/pulse`, { ms });
}

function handle(block) {
  let event = 'message';
  let data = '';
  for (const line of block.split('\n')) {
    if (line.startsWith('event:')) event = line.slice(6).trim();
    else if (line.startsWith('data:')) data += line.slice(5).trim();
  }
  if (!data) return;
  const d = JSON.parse(data);
  if (event === 'modules') {
    // The whole list, when the stream (re)starts: a card it lacks is of a
    // module forgotten meanwhile.
    const listed = new Set(d.map((m) => m.name));
    for (const name of [...modules.keys()]) if (!listed.has(name)) forget(name);
    for (const m of d) card(m);
    if (d.length === 0 && modules.size === 0) $('empty').hidden = false;
  } else if (event === 'module') {
    card({ name: d.module, kind: d.kind, relay_count: d.relay_count, serial: d.serial, version: d.version });
  } else if (event === 'forgotten') {
    forget(d.module);
  } else if (event === 'availability') {
    availability(d.module, d.availability);
  } else if (event === 'relay') {
    relay(d.module, d.relay, d.state);
  }
}

function setLive(live) {
  $('live').dataset.live = String(live);
  $('live').textContent = live ? 'live' : 'reconnecting…';
}

// The event stream is read with fetch rather than EventSource, which
// cannot send the Authorization header.
let following = false;
async function follow() {
  if (following) return;
  following = true;
  try {
    for (;;) {
      try {
        const r = await fetch('/api/events', { cache: 'no-store', headers: headers(false) });
        if (r.status === 401) { setLive(false); askToken(); return; }
        if (!r.ok || !r.body) throw new Error(String(r.status));
        setLive(true);
        const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += value;
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            handle(buffer.slice(0, end));
            buffer = buffer.slice(end + 2);
          }
        }
      } catch (e) {
        // Reconnect below.
      }
      setLive(false);
      await new Promise((done) => setTimeout(done, 1000));
    }
  } finally {
    following = false;
  }
}

follow();
