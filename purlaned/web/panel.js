// The panel: one card per module, its relays' switches following the
// service's event stream, so that changes made anywhere show here.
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

async function api(method, path, body) {
  const r = await fetch(path, {
    method, cache: 'no-store', headers: headers(body !== undefined),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (r.status === 401) throw new NeedsToken();
  const data = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(data.error || r.status + ' ' + r.statusText);
  return data;
}

function say(text) { $('message').textContent = text || ''; }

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

function card(m) {
  let entry = modules.get(m.name);
  if (!entry) {
    const c = el('section', { className: 'card' });
    c.dataset.module = m.name;
    const badge = el('span', { className: 'badge' });
    const title = el('h2', {}, el('span', { className: 'name', textContent: m.name }), badge);
    const facts = el('p', { className: 'facts' });
    const ms = el('input', { type: 'number', min: 1, max: 3600000, value: 500, className: 'ms' });
    ms.setAttribute('aria-label', 'pulse length in milliseconds for ' + m.name);
    c.append(title, facts);
    entry = { card: c, badge, facts, ms, relays: new Map() };
    for (const n of [1, 2]) {
      const input = el('input', { type: 'checkbox', className: 'switch' });
      input.setAttribute('role', 'switch');
      const state = el('span', { className: 'state', textContent: '?' });
      const pulse = el('button', { type: 'button', className: 'pulse', textContent: 'Pulse' });
      const row = el('div', { className: 'relay' },
        el('label', {}, input, 'Relay ' + n, state), pulse);
      row.dataset.relay = String(n);
      input.addEventListener('change', () => send(m.name, n, input.checked));
      pulse.addEventListener('click', () => sendPulse(m.name, n));
      c.append(row);
      entry.relays.set(n, { input, state, pulse });
    }
    c.append(el('label', { className: 'pulse-ms' }, 'Pulse for', ms, 'ms'));
    modules.set(m.name, entry);
    const list = $('modules');
    const after = [...list.children].find((x) => x.dataset.module > m.name);
    list.insertBefore(c, after || null);
    $('empty').hidden = true;
  }
  const serial = m.serial === null || m.serial === undefined ? 'no serial number' : 'serial ' + m.serial;
  entry.facts.textContent = serial + (m.version !== undefined ? ' · firmware ' + m.version : '');
  if (m.availability) availability(m.name, m.availability);
  for (const r of m.relays || []) relay(m.name, r.relay, r.state);
  return entry;
}

function availability(name, value) {
  const entry = modules.get(name);
  if (!entry) return;
  const online = value === 'online';
  entry.card.classList.toggle('offline', !online);
  entry.card.dataset.availability = value;
  entry.badge.textContent = value;
  for (const r of entry.relays.values()) {
    r.input.disabled = !online;
    r.pulse.disabled = !online;
  }
}

function relay(name, n, state) {
  const r = modules.get(name)?.relays.get(n);
  if (!r) return;
  r.input.checked = state === 'on';
  r.state.textContent = state === null ? '?' : state;
  r.input.setAttribute('aria-checked', String(state === 'on'));
}

async function send(name, n, on) {
  const r = modules.get(name).relays.get(n);
  r.input.disabled = true;
  try {
    const answer = await api('PUT', `/api/modules/${encodeURIComponent(name)}/relays/${n}`, { state: on ? 'on' : 'off' });
    relay(name, n, answer.state);
    say('');
  } catch (e) {
    relay(name, n, on ? 'off' : 'on');
    if (e instanceof NeedsToken) askToken(); else say(`${name} relay ${n}: ${e.message}`);
  } finally {
    r.input.disabled = modules.get(name).card.classList.contains('offline');
  }
}

async function sendPulse(name, n) {
  const entry = modules.get(name);
  const ms = Number(entry.ms.value);
  try {
    const answer = await api('POST', `/api/modules/${encodeURIComponent(name)}/relays/${n}/pulse`, { ms });
    relay(name, n, answer.state);
    say('');
  } catch (e) {
    if (e instanceof NeedsToken) askToken(); else say(`${name} relay ${n}: ${e.message}`);
  }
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
    for (const m of d) card(m);
    if (d.length === 0 && modules.size === 0) $('empty').hidden = false;
  } else if (event === 'module') {
    card({ name: d.module, serial: d.serial, version: d.version });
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
