#!/usr/bin/env python3
"""purlaned's HTTP front door end to end: the service on two virtual modules
with MQTT off, asked over real HTTP on a free loopback port. Every route,
every refusal, with and without a token; and no refused request switches a
relay (checked with purlane-vm).

  purlaned_http.py --purlaned PURLANED --vm PURLANE_VM --virtual-dir DIR
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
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

    def __init__(self, folder, modules, *extra):
        self.log_path = os.path.join(folder, "purlaned-%d.log" % time.monotonic_ns())
        env = dict(os.environ, LD_LIBRARY_PATH=OPTS.virtual_dir, PURLANE_VIRTUAL_MODULE=modules.path)
        env.pop("JOURNAL_STREAM", None)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([OPTS.purlaned, "--mqtt-host", "off", "--poll-interval", "0.2"]
                                         + list(extra), env=env, stdout=subprocess.DEVNULL, stderr=log)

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


class Case(unittest.TestCase):
    TOKEN = None

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="purlaned-http-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.mods = Modules(self.folder, ["MOD-A", "MOD-B"])
        extra = ["--http-listen", "127.0.0.1:0"]
        if self.TOKEN:
            path = os.path.join(self.folder, "token")
            with open(path, "w") as f:
                f.write(self.TOKEN + "\n")
            extra += ["--http-token-file", path]
        self.service = Service(self.folder, self.mods, *extra)
        self.addCleanup(self.service.stop)
        self.port = self.service.port()
        # Both modules read.
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            status, body = self.ask("GET", "/api/modules")
            if status == 200 and len(body) == 2 and all(r["state"] for m in body for r in m["relays"]):
                break
            time.sleep(0.05)
        else:
            self.fail("modules not read: %s %s" % (status, body))

    def ask(self, method, path, body=None, headers=None, auth=True, raw=False):
        h = {"Host": "127.0.0.1:%d" % self.port}
        if self.TOKEN and auth:
            h["Authorization"] = "Bearer " + self.TOKEN
        if body is not None and not raw:
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=BOUND * 2)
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
        h = {"Host": "127.0.0.1:%d" % self.port}
        if self.TOKEN:
            h["Authorization"] = "Bearer " + self.TOKEN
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

    def test_page_and_its_files_are_served(self):
        for path, kind in (("/", "text/html"), ("/panel.js", "text/javascript"), ("/panel.css", "text/css")):
            status, body = self.ask("GET", path)
            self.assertEqual(status, 200, path)
            self.assertTrue(self.last_headers["Content-Type"].startswith(kind), path)
            self.assertIn("frame-ancestors 'none'", self.last_headers["Content-Security-Policy"])
        status, body = self.ask("GET", "/")
        # Nothing from elsewhere.
        self.assertNotRegex(body.decode(), r"(src|href)=\"(https?:)?//")

    def test_a_foreign_host_name_is_refused_without_a_token(self):
        # A page elsewhere that points its own name at 127.0.0.1.
        for path in ("/api/modules", "/"):
            self.expect_error(403, "loopback name", "GET", path, headers={"Host": "rebound.example:%d" % self.port})
        self.expect_error(403, "loopback name", "PUT", "/api/modules/MOD-A/relays/1", {"state": "on"},
                          {"Host": "rebound.example:%d" % self.port})
        for host in ("localhost:%d" % self.port, "[::1]:%d" % self.port):
            self.assertEqual(self.ask("GET", "/api/modules", headers={"Host": host})[0], 200)


class WithToken(Case):
    TOKEN = TOKEN

    def test_every_api_request_needs_the_token(self):
        for auth in (None, "Bearer wrong", "Bearer " + TOKEN + "x", "Basic " + TOKEN, TOKEN, "Bearer "):
            h = {"Authorization": auth} if auth else {}
            for method, path, body in (("GET", "/api/modules", None), ("GET", "/api/events", None),
                                       ("PUT", "/api/modules/MOD-A/relays/1", {"state": "on"}),
                                       ("POST", "/api/modules/MOD-A/relays/1/pulse", {"ms": 50})):
                with self.subTest(auth=auth, path=path):
                    self.expect_error(401, "token", method, path, body, h, auth=False)
                    self.assertEqual(self.last_headers["WWW-Authenticate"], "Bearer")
        # The page itself holds nothing secret; any Host is fine with a token.
        self.assertEqual(self.ask("GET", "/", auth=False)[0], 200)
        status, body = self.ask("PUT", "/api/modules/MOD-A/relays/1", {"state": "on"},
                                {"Host": "relays.example:%d" % self.port})
        self.assertEqual((status, body["state"]), (200, "on"))
        self.assertEqual(self.mods.relays()[("MOD-A", 1)], "1")
        self.assertNotIn(TOKEN, self.service.log())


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
            p = subprocess.run([OPTS.purlaned, "--mqtt-host", "off", "--http-listen",
                                "127.0.0.1:%d" % s.getsockname()[1]], env=env, capture_output=True, text=True,
                               timeout=BOUND)
        self.assertEqual(p.returncode, 1)
        self.assertIn("cannot listen", p.stderr)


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
