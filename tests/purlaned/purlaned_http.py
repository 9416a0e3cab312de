#!/usr/bin/env python3
"""purlaned's HTTP front door end to end: the service on two virtual modules
with MQTT off, asked over real HTTP on a free loopback port. Every route,
every refusal; who may get in (an account outside the modules' group may
not); clients that hold connections, send slowly or too much; and no refused
request switches a relay (checked with purlane-vm).

  purlaned_http.py --purlaned PURLANED --vm PURLANE_VM --virtual-dir DIR
"""
import argparse
import grp
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import virtual_modules

OPTS = None
BOUND = 5.0
TOKEN = "t0ken-Zq8-secret"


def Modules(folder, serials, name="modules.txt"):
    return virtual_modules.Modules(OPTS.vm, BOUND, folder, serials, name)


class Service:
    """purlaned with MQTT off, its HTTP port read from its log."""

    def __init__(self, folder, modules, *extra, mqtt=False):
        self.log_path = os.path.join(folder, "purlaned-%d.log" % time.monotonic_ns())
        env = dict(os.environ, LD_LIBRARY_PATH=OPTS.virtual_dir, PURLANE_VIRTUAL_MODULE=modules.path)
        env.pop("JOURNAL_STREAM", None)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([OPTS.purlaned, "--poll-interval", "0.2"] + ([] if mqtt else [
                "--mqtt-host", "off"]) + list(extra), env=env, stdout=subprocess.DEVNULL, stderr=log)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def port(self):
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            m = re.search(r"HTTP API and panel on http://[^ ]*:(\d+)/", self.log())
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("no HTTP port in the log:\n" + self.log())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=BOUND * 2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("purlaned did not stop:\n" + self.log())


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


class SlowClients:
    """count connections from @p source that send a request line, then one
    header line every @p interval seconds and never finish; a dropped one is
    opened again at the next round. Bounded: at most @p seconds, then closed."""

    def __init__(self, port, count, source="127.0.0.1", interval=3.0, seconds=30.0):
        self.port, self.count, self.source, self.interval = port, count, source, interval
        self.end = time.monotonic() + seconds
        self.socks = [None] * count
        self.refused = 0
        self.stop = threading.Event()
        self.lines = 0
        self.round()  # every slot attached before the caller goes on
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def round(self):
        for i, s in enumerate(self.socks):
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=2,
                                                 source_address=(self.source, 0))
                    self.socks[i] = s
                    s.sendall(b"GET /api/modules HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                else:
                    s.sendall(b"X-Slow-%d: %d\r\n" % (i, self.lines))
            except OSError:
                self.refused += 1
                if self.socks[i] is not None:
                    self.socks[i].close()
                self.socks[i] = None
        self.lines += 1

    def run(self):
        while not self.stop.wait(self.interval) and time.monotonic() < self.end:
            self.round()

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            if s is not None:
                s.close()


class Case(unittest.TestCase):
    TOKEN = TOKEN
    SERIALS = ["MOD-A", "MOD-B"]
    BOARDS = []  # (serial, kind, relays) of boards of other kinds beside them

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="purlaned-http-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.mods = Modules(self.folder, self.SERIALS)
        for serial, kind, relays in self.BOARDS:
            if not self.mods.add_board(serial, kind, relays):
                self.skipTest("purlane-vm cannot simulate a %s board" % kind)
        path = os.path.join(self.folder, "token")
        with open(path, "w") as f:
            f.write(self.TOKEN + "\n")
        self.service = Service(self.folder, self.mods, "--http-listen", "127.0.0.1:0", "--http-token-file", path)
        self.addCleanup(self.service.stop)
        self.port = self.service.port()
        # Every module read.
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            status, body = self.ask("GET", "/api/modules")
            if status == 200 and len(body) == len(self.mods.serials) and all(r["state"] for m in body for r in m["relays"]):
                break
            time.sleep(0.05)
        else:
            self.fail("modules not read: %s %s" % (status, body))

    def ask(self, method, path, body=None, headers=None, auth=True, raw=False, source=None):
        h = {"Host": "127.0.0.1:%d" % self.port}
        if auth:
            h["Authorization"] = "Bearer " + self.TOKEN
        if body is not None and not raw:
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=BOUND * 2,
                                       source_address=(source, 0) if source else None)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            self.last_headers = r.headers
            try:
                return r.status, json.loads(data)
            except ValueError:
                return r.status, data
        finally:
            c.close()

    def expect_error(self, status, want, *args, **kwargs):
        before = self.mods.relays()
        got, body = self.ask(*args, **kwargs)
        self.assertEqual(got, status, (args, kwargs, body))
        self.assertIsInstance(body, dict, (args, body))
        self.assertIsInstance(body.get("error"), str, body)
        self.assertIn(want, body["error"], (args, body))
        self.assertEqual(self.mods.relays(), before, ("a refused request switched a relay", args, kwargs))

    def events(self):
        """An open event stream: a thread collects (event, data) pairs."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=BOUND * 4)
        h = {"Host": "127.0.0.1:%d" % self.port, "Authorization": "Bearer " + self.TOKEN}
        c.request("GET", "/api/events", headers=h)
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/event-stream"))
        got, cond = [], threading.Condition()

        def read():
            event, data = None, ""
            try:
                for line in r:
                    line = line.decode().rstrip("\n")
                    if line.startswith("event: "):
                        event = line[7:]
                    elif line.startswith("data: "):
                        data += line[6:]
                    elif line == "" and event:
                        with cond:
                            got.append((event, json.loads(data)))
                            cond.notify_all()
                        event, data = None, ""
            except (OSError, ValueError, AttributeError):
                pass  # the connection closed under the reader

        threading.Thread(target=read, daemon=True).start()
        self.addCleanup(c.close)

        def wait(pred, timeout=BOUND):
            end = time.monotonic() + timeout
            with cond:
                while True:
                    for ev in got:
                        if pred(ev):
                            return ev
                    left = end - time.monotonic()
                    if left <= 0:
                        return None
                    cond.wait(left)
        return wait


class Api(Case):
    def test_list_switch_pulse(self):
        status, mods = self.ask("GET", "/api/modules")
        self.assertEqual(status, 200)
        self.assertEqual([m["name"] for m in mods], ["MOD-A", "MOD-B"])
        a = mods[0]
        self.assertEqual((a["serial"], a["version"], a["availability"]), ("MOD-A", 1, "online"))
        self.assertTrue(a["path"])
        self.assertEqual(a["relays"], [{"relay": 1, "state": "off"}, {"relay": 2, "state": "off"}])

        for serial, n, state in (("MOD-A", 1, "on"), ("MOD-B", 2, "on"), ("MOD-A", 1, "off")):
            status, body = self.ask("PUT", "/api/modules/%s/relays/%d" % (serial, n), {"state": state})
            self.assertEqual((status, body), (200, {"module": serial, "relay": n, "state": state}))
            self.assertEqual(self.mods.relays()[(serial, n)], "1" if state == "on" else "0")
        status, mods = self.ask("GET", "/api/modules")
        self.assertEqual(mods[1]["relays"][1], {"relay": 2, "state": "on"})

        start = time.monotonic()
        status, body = self.ask("POST", "/api/modules/MOD-A/relays/2/pulse", {"ms": 300})
        self.assertEqual((status, body), (200, {"module": "MOD-A", "relay": 2, "state": "on", "ms": 300}))
        self.assertEqual(self.mods.relays()[("MOD-A", 2)], "1")
        while self.mods.relays()[("MOD-A", 2)] == "1" and time.monotonic() - start < BOUND:
            time.sleep(0.02)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(self.mods.relays()[("MOD-A", 2)], "0")

    def test_refusals(self):
        put = "/api/modules/MOD-A/relays/1"
        cases = [
            (400, "JSON object", "PUT", put, b"{not json", {"Content-Type": "application/json"}),
            (400, "JSON object", "PUT", put, b'["on"]', {"Content-Type": "application/json"}),
            (400, "expected", "PUT", put, b'{"state": "on", "extra": 1}', {"Content-Type": "application/json"}),
            (400, "expected", "PUT", put, b'{}', {"Content-Type": "application/json"}),
            (400, '"on" or "off"', "PUT", put, b'{"state": "ON"}', {"Content-Type": "application/json"}),
            (400, '"on" or "off"', "PUT", put, b'{"state": true}', {"Content-Type": "application/json"}),
            (400, "whole number", "POST", put + "/pulse", b'{"ms": 0}', {"Content-Type": "application/json"}),
            (400, "whole number", "POST", put + "/pulse", b'{"ms": 3600001}', {"Content-Type": "application/json"}),
            (400, "whole number", "POST", put + "/pulse", b'{"ms": 1.5}', {"Content-Type": "application/json"}),
            (400, "whole number", "POST", put + "/pulse", b'{"ms": "500"}', {"Content-Type": "application/json"}),
            (404, "no module", "PUT", "/api/modules/MOD-Z/relays/1", b'{"state": "on"}',
             {"Content-Type": "application/json"}),
            (404, "no relay", "PUT", "/api/modules/MOD-A/relays/3", b'{"state": "on"}',
             {"Content-Type": "application/json"}),
            (404, "no relay", "POST", "/api/modules/MOD-A/relays/0/pulse", b'{"ms": 5}',
             {"Content-Type": "application/json"}),
            (404, "no such", "GET", "/api/nothing", None, {}),
            (404, "no such", "DELETE", put, None, {}),
            (413, "larger than", "PUT", put, b'{"state": "on", "pad": "' + b"x" * 4000 + b'"}',
             {"Content-Type": "application/json"}),
            # A plain form from another site: neither its type nor its origin passes.
            (415, "must be JSON", "PUT", put, b"state=on", {"Content-Type": "application/x-www-form-urlencoded"}),
            (415, "must be JSON", "POST", put + "/pulse", b'{"ms": 5}', {"Content-Type": "text/plain"}),
            (403, "cross-site", "POST", put + "/pulse", b"ms=500",
             {"Content-Type": "application/x-www-form-urlencoded", "Origin": "http://evil.example"}),
            (403, "cross-site", "PUT", put, b'{"state": "on"}',
             {"Content-Type": "application/json", "Origin": "http://evil.example"}),
        ]
        for status, want, method, path, body, headers in cases:
            with self.subTest(method=method, path=path, body=body[:40] if body else None):
                self.expect_error(status, want, method, path, body, headers, raw=True)
        # The same-origin page passes the Origin check.
        status, _ = self.ask("PUT", put, {"state": "on"}, {"Origin": "http://127.0.0.1:%d" % self.port})
        self.assertEqual(status, 200)

    def test_unplugged_and_busy_are_409(self):
        # The stream first, so that the change cannot come before it opens.
        w = self.events()
        self.mods.vm("MOD-B", "unplug")
        self.assertTrue(w(lambda e: e == ("availability", {"module": "MOD-B", "availability": "offline"})))
        self.expect_error(409, "unplugged", "PUT", "/api/modules/MOD-B/relays/1", {"state": "on"})
        self.expect_error(409, "unplugged", "POST", "/api/modules/MOD-B/relays/1/pulse", {"ms": 100})
        # Another program holds MOD-A for longer than a command may wait.
        holder = subprocess.Popen([OPTS.vm, "--file", self.mods.path, "--serial", "MOD-A", "hold", "6"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        status, body = self.ask("PUT", "/api/modules/MOD-A/relays/2", {"state": "on"})
        self.assertEqual(status, 409, body)
        self.assertIn("busy", body["error"])
        holder.kill()
        holder.wait()
        # Whatever was refused was not done later either.
        time.sleep(0.5)
        self.assertEqual(self.mods.relays()[("MOD-A", 2)], "0")
        _, mods = self.ask("GET", "/api/modules")
        self.assertEqual(mods[1]["availability"], "offline")

    def test_events_follow_changes_from_anywhere(self):
        w = self.events()
        snap = w(lambda e: e[0] == "modules")
        self.assertIsNotNone(snap)
        self.assertEqual([m["name"] for m in snap[1]], ["MOD-A", "MOD-B"])
        self.ask("PUT", "/api/modules/MOD-A/relays/2", {"state": "on"})
        self.assertTrue(w(lambda e: e == ("relay", {"module": "MOD-A", "relay": 2, "state": "on"})))
        # Another program switches a relay: the poll sees it.
        self.mods.vm("MOD-B", "set", "relay1", "1")
        self.assertTrue(w(lambda e: e == ("relay", {"module": "MOD-B", "relay": 1, "state": "on"})))
        self.mods.vm("MOD-A", "unplug")
        self.assertTrue(w(lambda e: e == ("availability", {"module": "MOD-A", "availability": "offline"})))
        self.mods.vm("MOD-A", "plug")
        self.assertTrue(w(lambda e: e == ("availability", {"module": "MOD-A", "availability": "online"})))

    def test_a_forgotten_module_is_told_on_the_stream(self):
        # MOD-B keeps changing its serial number: a few names are kept per
        # device path, the oldest are forgotten, and the stream says so.
        w = self.events()
        serial = "MOD-B"
        for i in range(5):
            self.mods.vm(serial, "set", "serial", "SHIFT-%d" % i)
            serial = "SHIFT-%d" % i
            self.assertTrue(w(lambda e, s=serial: e[0] == "module" and e[1]["module"] == s), serial)
        self.mods.serials[self.mods.serials.index("MOD-B")] = serial
        self.mods.counts[serial] = 2
        self.assertTrue(w(lambda e: e == ("forgotten", {"module": "MOD-B"})))
        _, body = self.ask("GET", "/api/modules")
        self.assertNotIn("MOD-B", [m["name"] for m in body])
        self.assertIn("SHIFT-4", [m["name"] for m in body])

    def test_page_and_its_files_are_served(self):
        for path, kind in (("/", "text/html"), ("/panel.js", "text/javascript"), ("/panel.css", "text/css"),
                           ("/favicon.ico", "image/svg+xml")):
            status, body = self.ask("GET", path)
            self.assertEqual(status, 200, path)
            self.assertTrue(self.last_headers["Content-Type"].startswith(kind), path)
            self.assertIn("frame-ancestors 'none'", self.last_headers["Content-Security-Policy"])
        status, body = self.ask("GET", "/")
        # Nothing from elsewhere.
        self.assertNotRegex(body.decode(), r"(src|href)=\"(https?:)?//")
        status, body = self.ask("GET", "/favicon.ico", auth=False)
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"<svg") and len(body) < 1024, body[:80])

    def test_a_foreign_host_name_is_refused(self):
        # A page elsewhere that points its own name at this host, token or not.
        for path in ("/api/modules", "/"):
            self.expect_error(403, "addressed to", "GET", path, headers={"Host": "rebound.example:%d" % self.port})
        self.expect_error(403, "addressed to", "PUT", "/api/modules/MOD-A/relays/1", {"state": "on"},
                          {"Host": "rebound.example:%d" % self.port})
        self.expect_error(403, "addressed to", "GET", "/api/modules", headers={"Host": "localhost.rebound.example"})
        for host in ("localhost:%d" % self.port, "[::1]:%d" % self.port, "192.0.2.7", socket.gethostname(),
                     socket.gethostname().upper() + ".local:%d" % self.port):
            self.assertEqual(self.ask("GET", "/api/modules", headers={"Host": host})[0], 200, host)

    def test_toggle(self):
        toggle = "/api/modules/MOD-B/relays/2/toggle"
        for want, body in (("on", {}), ("off", None)):
            status, answer = self.ask("POST", toggle, body, {"Content-Type": "application/json"})
            self.assertEqual((status, answer), (200, {"module": "MOD-B", "relay": 2, "state": want}))
            self.assertEqual(self.mods.relays()[("MOD-B", 2)], "1" if want == "on" else "0")
        self.expect_error(400, "expected {}", "POST", toggle, {"state": "on"})
        self.expect_error(415, "must be JSON", "POST", toggle, b"", {"Content-Type": "text/plain"}, raw=True)
        self.expect_error(401, "token", "POST", toggle, {}, auth=False)
        self.expect_error(404, "no relay", "POST", "/api/modules/MOD-B/relays/3/toggle", {})

    def test_streams_only_from_the_panel_and_bounded_per_client(self):
        def stream(source, site="same-origin"):
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=BOUND, source_address=(source, 0))
            self.addCleanup(c.close)
            c.request("GET", "/api/events", headers={"Host": "127.0.0.1", "Authorization": "Bearer " + TOKEN,
                                                     "Sec-Fetch-Site": site})
            return c.getresponse().status

        # An <img> or a link on another page: the browser says where it came from.
        for site in ("cross-site", "same-site"):
            self.assertEqual(stream("127.0.0.1", site), 403, site)
            self.expect_error(403, "cross-site", "PUT", "/api/modules/MOD-A/relays/1", {"state": "on"},
                              {"Sec-Fetch-Site": site})
        self.assertEqual([stream("127.0.0.1") for _ in range(8)], [200] * 8)
        self.assertEqual(stream("127.0.0.1"), 503)
        self.assertEqual(stream("127.0.0.2"), 200)


class MixedBoards(Case):
    """The two-relay module beside a HID relay board of eight relays."""

    SERIALS = ["MOD-A"]
    BOARDS = [("HR008", "hid-relay", 8)]

    def test_each_board_with_its_kind_and_relays(self):
        status, mods = self.ask("GET", "/api/modules")
        self.assertEqual(status, 200)
        by = {m["name"]: m for m in mods}
        a, h = by["MOD-A"], by["HR008"]
        self.assertEqual((a["kind"], a["relay_count"], a["version"]), ("purlane", 2, 1))
        self.assertEqual((h["kind"], h["relay_count"], h["version"], h["serial"]), ("hid-relay", 8, None, "HR008"))
        self.assertEqual(h["relays"], [{"relay": n, "state": "off"} for n in range(1, 9)])
        self.assertEqual(len(a["relays"]), 2)

        # Relay 8 switched, toggled and pulsed; nothing else moves.
        before = self.mods.relays()
        relay8 = "/api/modules/HR008/relays/8"
        status, body = self.ask("PUT", relay8, {"state": "on"})
        self.assertEqual((status, body), (200, {"module": "HR008", "relay": 8, "state": "on"}))
        self.assertEqual(self.mods.relays(), {**before, ("HR008", 8): "1"})
        status, body = self.ask("POST", relay8 + "/toggle", {})
        self.assertEqual((status, body), (200, {"module": "HR008", "relay": 8, "state": "off"}))
        status, body = self.ask("POST", "/api/modules/HR008/relays/4/pulse", {"ms": 200})
        self.assertEqual((status, body), (200, {"module": "HR008", "relay": 4, "state": "on", "ms": 200}))
        end = time.monotonic() + BOUND
        while self.mods.relay("HR008", 4) == "1" and time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(self.mods.relays(), before)

        # Relays past each board's own count.
        for status, want, path in ((404, "no relay 9 (relays are 1 to 8)", "/api/modules/HR008/relays/9"),
                                   (404, "no relay 0 (relays are 1 to 8)", "/api/modules/HR008/relays/0"),
                                   (404, "no relay 3 (relays are 1 and 2)", "/api/modules/MOD-A/relays/3"),
                                   (404, "no relay 8 (relays are 1 and 2)", "/api/modules/MOD-A/relays/8")):
            with self.subTest(path=path):
                self.expect_error(status, want, "PUT", path, {"state": "on"})
        self.expect_error(404, "relays are 1 to 8", "POST", "/api/modules/HR008/relays/9/pulse", {"ms": 5})
        self.expect_error(404, "relays are 1 to 8", "POST", "/api/modules/HR008/relays/10/toggle", {})

    def test_events_carry_every_relay(self):
        w = self.events()
        snap = w(lambda e: e[0] == "modules")
        self.assertIsNotNone(snap)
        h = [m for m in snap[1] if m["name"] == "HR008"][0]
        self.assertEqual((h["kind"], h["relay_count"], len(h["relays"])), ("hid-relay", 8, 8))
        self.mods.vm("HR008", "set", "relay6", "1")
        self.assertTrue(w(lambda e: e == ("relay", {"module": "HR008", "relay": 6, "state": "on"})))
        self.ask("PUT", "/api/modules/HR008/relays/8", {"state": "on"})
        self.assertTrue(w(lambda e: e == ("relay", {"module": "HR008", "relay": 8, "state": "on"})))


class Tokens(Case):
    def test_every_api_request_needs_the_token(self):
        for i, auth in enumerate((None, "Bearer wrong", "Bearer " + TOKEN + "x", "Basic " + TOKEN, TOKEN,
                                  "Bearer ")):
            h = {"Authorization": auth} if auth else {}
            for method, path, body in (("GET", "/api/modules", None), ("GET", "/api/events", None),
                                       ("PUT", "/api/modules/MOD-A/relays/1", {"state": "on"}),
                                       ("POST", "/api/modules/MOD-A/relays/1/pulse", {"ms": 50})):
                with self.subTest(auth=auth, path=path):
                    # From an address of its own: repeated failures from one are slowed.
                    self.expect_error(401, "token", method, path, body, h, auth=False, source="127.0.1.%d" % (i + 1))
                    self.assertEqual(self.last_headers["WWW-Authenticate"], "Bearer")
        # The page itself holds nothing secret.
        self.assertEqual(self.ask("GET", "/", auth=False)[0], 200)
        status, body = self.ask("PUT", "/api/modules/MOD-A/relays/1", {"state": "on"})
        self.assertEqual((status, body["state"]), (200, "on"))
        self.assertEqual(self.mods.relays()[("MOD-A", 1)], "1")
        self.assertNotIn(TOKEN, self.service.log())

    def test_failed_tokens_are_logged_without_the_token_and_slowed(self):
        took = []
        for i in range(8):
            start = time.monotonic()
            self.expect_error(401, "token", "GET", "/api/modules", headers={"Authorization": "Bearer guess%d-XyZ" % i},
                              auth=False)
            took.append(time.monotonic() - start)
        # The first failures answer at once, later ones wait longer each time
        # (the 8th 1.6 s): measured against the fastest free answer, so that
        # a slow machine's own time per request does not count.
        self.assertGreaterEqual(took[7] - min(took[:3]), 1.0, took)
        self.assertGreaterEqual(took[6] - min(took[:3]), 0.5, took)
        # The right token is not slowed down by the failures.
        self.assertEqual(self.ask("GET", "/api/modules")[0], 200)
        log = self.service.log()
        self.assertIn("wrong token", log)
        self.assertNotIn("XyZ", log)


class Exhaustion(Case):
    """Clients that hold connections or send too much, before any token."""

    def test_slow_clients_do_not_keep_others_out(self):
        slow = SlowClients(self.port, 40)
        self.addCleanup(slow.close)
        # Over two of their header lines, another address is answered at once
        # every time, and so is a request from theirs once its slots are freed.
        end = time.monotonic() + 7
        while time.monotonic() < end:
            start = time.monotonic()
            status, _ = self.ask("GET", "/api/modules", source="127.0.0.2")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - start, 2.0)
            time.sleep(0.5)
        self.assertGreater(slow.refused, 0, "40 connections from one address were all taken")

    def test_oversized_header_keeps_memory_bounded(self):
        before = rss_kib(self.service.proc.pid)
        line = b"X-Pad: " + b"a" * 8000 + b"\r\n"
        sent = 0
        with socket.create_connection(("127.0.0.1", self.port), timeout=BOUND) as s:
            try:
                s.sendall(b"GET /api/modules HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                while sent < 50 * 1024 * 1024:
                    s.sendall(line * 8)
                    sent += len(line) * 8
                s.sendall(b"\r\n")
                answer = s.recv(100)
            except OSError:
                answer = b""  # cut off, as it should be
        after = rss_kib(self.service.proc.pid)
        # What the kernel buffers on loopback is sent; the service reads no further.
        self.assertLess(sent, 16 * 1024 * 1024, "the service read on: %d bytes, answer %r" % (sent, answer))
        self.assertLess(after - before, 8 * 1024, (before, after))
        self.assertEqual(self.ask("GET", "/api/modules")[0], 200)

    def test_stop_within_two_seconds_whatever_the_clients_do(self):
        w = self.events()
        self.assertTrue(w(lambda e: e[0] == "modules"))
        slow = SlowClients(self.port, 10)
        self.addCleanup(slow.close)
        # One that sent a request and reads none of the answer's stream.
        hold = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(hold.close)
        hold.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                     % TOKEN.encode())
        start = time.monotonic()
        self.service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.service.proc.wait(timeout=BOUND * 2), 0)
        self.assertLess(time.monotonic() - start, 2.0, self.service.log())


class Access(unittest.TestCase):
    """Who gets in: an account in the modules' group reads the token the
    service made; another account can neither read it nor switch without it."""

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_only_the_modules_group_gets_in(self):
        try:
            gid = grp.getgrnam("purlane").gr_gid
        except KeyError:
            subprocess.run(["groupadd", "--system", "purlane"], check=True)
            self.addCleanup(subprocess.run, ["groupdel", "purlane"])
            gid = grp.getgrnam("purlane").gr_gid
        folder = tempfile.mkdtemp(prefix="purlaned-http-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        mods = Modules(folder, ["MOD-A"])
        token_file = os.path.join(folder, "token")
        service = Service(folder, mods, "--http-listen", "127.0.0.1:0", "--http-token-file", token_file)
        self.addCleanup(service.stop)
        port = service.port()
        st = os.stat(token_file)
        self.assertEqual((oct(st.st_mode & 0o777), st.st_gid), (oct(0o640), gid))
        self.assertIn("HTTP token made in", service.log())

        # Read the token if it can, then switch relay 1 with it (or without).
        script = """
import http.client, sys
try:
    token = open(sys.argv[1]).readline().strip()
    read = "read"
except OSError:
    token, read = "", "unreadable"
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]), timeout=10)
h = {"Content-Type": "application/json"}
if token:
    h["Authorization"] = "Bearer " + token
c.request("PUT", "/api/modules/MOD-A/relays/1", body='{"state": "on"}', headers=h)
print(read, c.getresponse().status)
"""

        def as_nobody(*groups):
            p = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", *groups, sys.executable, "-c",
                                script, token_file, str(port)], capture_output=True, text=True, timeout=BOUND * 2)
            self.assertEqual(p.returncode, 0, p.stderr)
            return p.stdout.split()

        self.assertEqual(as_nobody("--clear-groups"), ["unreadable", "401"])
        self.assertEqual(mods.relays()[("MOD-A", 1)], "0")
        self.assertEqual(as_nobody("--groups", str(gid)), ["read", "200"])
        self.assertEqual(mods.relays()[("MOD-A", 1)], "1")


class Startup(unittest.TestCase):
    def test_wide_listen_needs_a_token_and_token_stays_out_of_the_log(self):
        folder = tempfile.mkdtemp(prefix="purlaned-http-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = dict(os.environ, LD_LIBRARY_PATH=OPTS.virtual_dir,
                   PURLANE_VIRTUAL_MODULE=os.path.join(folder, "m.txt"))
        p = subprocess.run([OPTS.purlaned, "--mqtt-host", "off", "--http-listen", "0.0.0.0:0"], env=env,
                           capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
        self.assertIn("needs --http-token-file", p.stderr)
        # A port already taken: the service says so and ends.
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            token = os.path.join(folder, "token")
            with open(token, "w") as f:
                f.write(TOKEN + "\n")
            p = subprocess.run([OPTS.purlaned, "--mqtt-host", "off", "--http-listen",
                                "127.0.0.1:%d" % s.getsockname()[1], "--http-token-file", token], env=env,
                               capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(p.returncode, 1)
        self.assertIn("cannot listen", p.stderr)

    def test_a_second_service_on_the_same_address_is_refused(self):
        folder = tempfile.mkdtemp(prefix="purlaned-http-")
        self.addCleanup(shutil.rmtree, folder, True)
        token = os.path.join(folder, "token")
        with open(token, "w") as f:
            f.write(TOKEN + "\n")
        mods = Modules(folder, ["MOD-A"])
        first = Service(folder, mods, "--http-listen", "127.0.0.1:0", "--http-token-file", token)
        self.addCleanup(first.stop)
        address = "127.0.0.1:%d" % first.port()
        second = Service(folder, mods, "--http-listen", address, "--http-token-file", token)
        self.addCleanup(second.stop)
        self.assertEqual(second.proc.wait(timeout=BOUND), 1, second.log())
        self.assertIn("cannot listen on %s for HTTP: the address is in use" % address, second.log())
        self.assertIsNone(first.proc.poll())


class TokenFiles(unittest.TestCase):
    def run_service(self, content, mode=0o600, *extra, mqtt=False):
        folder = tempfile.mkdtemp(prefix="purlaned-http-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "token")
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        service = Service(folder, Modules(folder, ["MOD-A"]), "--http-listen", "127.0.0.1:0",
                          "--http-token-file", path, *extra, mqtt=mqtt)
        self.addCleanup(service.stop)
        return service

    def test_bad_tokens_are_refused_at_start(self):
        for content, says in ((b"abc\n", "shorter than 16"), (b"   \n\n", "shorter than 16"),
                              (b"fifteen-chars-x\n", "shorter than 16"), (b"", "shorter than 16"),
                              (b"sixteen chars ab\n", "visible ASCII"), (b"\xc3\xa9" * 10 + b"\n", "visible ASCII")):
            with self.subTest(content=content):
                service = self.run_service(content)
                self.assertEqual(service.proc.wait(timeout=BOUND), 1)
                self.assertIn(says, service.log())
                if len(content.strip()) >= 10:
                    self.assertNotIn(content.strip().decode(errors="replace"), service.log())

    def test_bom_and_trailing_blanks_are_no_part_of_the_token(self):
        service = self.run_service(b"\xef\xbb\xbf" + TOKEN.encode() + b" \t\r\n", 0o644)
        port = service.port()
        for token, want in ((TOKEN, 200), ("\ufeff" + TOKEN, 401)):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=BOUND)
            c.request("GET", "/api/modules", headers={"Authorization": ("Bearer " + token).encode()})
            self.assertEqual(c.getresponse().status, want, repr(token))
            c.close()
        self.assertIn("can be read by every user", service.log())

    def test_a_password_file_others_can_read_is_reported(self):
        folder = tempfile.mkdtemp(prefix="purlaned-http-")
        self.addCleanup(shutil.rmtree, folder, True)
        password = os.path.join(folder, "password")
        with open(password, "w") as f:
            f.write("broker-secret\n")
        os.chmod(password, 0o644)
        with socket.socket() as s:  # a broker port that answers nothing
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        service = self.run_service(TOKEN.encode(), 0o600, "--mqtt-host", "127.0.0.1", "--mqtt-port", str(port),
                                   "--mqtt-username", "u", "--mqtt-password-file", password, mqtt=True)
        service.port()
        self.assertIn("password file %s can be read by every user" % password, service.log())
        self.assertNotIn("broker-secret", service.log())


def main():
    global OPTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--purlaned", required=True)
    ap.add_argument("--vm", required=True)
    ap.add_argument("--virtual-dir", required=True)
    OPTS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
