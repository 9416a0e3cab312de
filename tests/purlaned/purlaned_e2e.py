#!/usr/bin/env python3
"""purlaned end to end: the service on virtual modules, a real mosquitto
broker on a free loopback port, and one MQTT client (mqtt_client) that the
test drives. Each case starts its own broker and services and stops them.

  purlaned_e2e.py --purlaned PURLANED --vm PURLANE_VM --virtual-dir DIR --client MQTT_CLIENT

Exits 77 (skipped) when no mosquitto broker is installed.
"""
import argparse
import os
import queue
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
MOSQUITTO = None
BOUND = 5.0  # longest wait for anything the service should do


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """A mosquitto of our own on 127.0.0.1, nothing kept on disk."""

    def __init__(self, folder, port=None, extra=""):
        self.port = port or free_port()
        self.conf = os.path.join(folder, "mosquitto-%d.conf" % self.port)
        self.log = os.path.join(folder, "mosquitto-%d.log" % self.port)
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\npersistence false\n" % self.port)
            f.write(extra or "allow_anonymous true\n")
        self.proc = None
        self.log_file = open(self.log, "ab")
        self.start()

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=self.log_file)
        end = time.monotonic() + BOUND
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        with open(self.log) as f:
            raise AssertionError("mosquitto did not start: " + f.read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=BOUND)

    def close(self):
        self.stop()
        self.log_file.close()


class Client:
    """One MQTT client: publishes, subscribes, and keeps what it received."""

    def __init__(self, port):
        self.proc = subprocess.Popen([OPTS.client, "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = []  # ("msg", retain, topic, payload) | ("connected",) | ...
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split(" ")
            if parts[0] == "msg":
                ev = ("msg", parts[1] == "1", parts[2], bytes.fromhex(parts[3]).decode("latin-1"))
            else:
                ev = (parts[0],)
            with self.cond:
                self.events.append(ev)
                self.cond.notify_all()

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def sub(self, topic_filter):
        self._send("sub " + topic_filter)

    def pub(self, topic, payload, retain=False):
        data = payload if isinstance(payload, bytes) else payload.encode()
        self._send("pub %s %s%s" % (topic, data.hex() or "-", " r" if retain else ""))

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait(self, pred, since=0, timeout=BOUND):
        """The first event from index `since` on that `pred` accepts."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for ev in self.events[since:]:
                    if pred(ev):
                        return ev
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def wait_msg(self, topic, payload=None, since=0, timeout=BOUND, retained=None):
        return self.wait(lambda e: e[0] == "msg" and e[2] == topic and (payload is None or e[3] == payload)
                         and (retained is None or e[1] == retained), since, timeout)

    def msgs(self, since=0):
        with self.cond:
            return [e for e in self.events[since:] if e[0] == "msg"]

    def retained(self, topic):
        """What the broker keeps for a topic, as a new subscription gets it."""
        since = self.mark()
        self.sub(topic)
        ev = self.wait_msg(topic, since=since, retained=True, timeout=1.0)
        return ev[3] if ev else None

    def close(self):
        if self.proc.poll() is None:
            try:
                self._send("quit")
            except OSError:
                pass
            try:
                self.proc.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def Modules(folder, serials, name="modules.txt"):
    return virtual_modules.Modules(OPTS.vm, BOUND, folder, serials, name)


class Service:
    """purlaned on virtual modules: the virtual library first in the loader's path."""

    started = 0

    def __init__(self, folder, port, modules, instance, *extra):
        Service.started += 1
        self.log_path = os.path.join(folder, "purlaned-%s-%d.log" % (instance, Service.started))
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = OPTS.virtual_dir
        env["PURLANE_VIRTUAL_MODULE"] = modules.path
        env.pop("JOURNAL_STREAM", None)
        self.instance = instance
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [OPTS.purlaned, "--mqtt-host", "127.0.0.1", "--mqtt-port", str(port), "--instance", instance,
                 "--poll-interval", "0.3", "--http-listen", "off"] + list(extra),
                env=env, stdout=subprocess.DEVNULL, stderr=log)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, fragment, count=1, timeout=BOUND):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.log().count(fragment) >= count:
                return True
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=BOUND * 2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("purlaned did not stop:\n" + self.log())


class Case(unittest.TestCase):
    """A folder, a broker and a client for each test; everything stopped after."""

    SERIALS = ["MOD-A", "MOD-B"]

    def setUp(self):
        # Cleanups run in reverse order, also when setUp itself fails.
        self.folder = tempfile.mkdtemp(prefix="purlaned-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.broker = Broker(self.folder)
        self.addCleanup(self.broker.close)
        self.services = []
        self.addCleanup(self._stop_services)
        self.client = Client(self.broker.port)
        self.addCleanup(self.client.close)
        self.client.sub("#")
        self.assertTrue(self.client.wait(lambda e: e[0] == "connected"))

    def _stop_services(self):
        for s in self.services:
            s.stop(signal.SIGKILL)
        if self._outcome_failed():
            for s in self.services:
                sys.stderr.write("--- log of %s\n%s" % (s.instance, s.log()))

    def _outcome_failed(self):
        result = getattr(self._outcome, "result", None)
        errors = getattr(result, "errors", []) + getattr(result, "failures", [])
        return any(test is self for test, _ in errors)

    def start(self, modules, instance="e2e", *extra, expect_online=True):
        s = Service(self.folder, self.broker.port, modules, instance, *extra)
        self.services.append(s)
        if expect_online:
            self.assertTrue(self.client.wait_msg("purlane/bridge/%s/state" % instance, "online"), s.log())
        return s

    def ready(self, serials, instance="e2e"):
        for serial in serials:
            self.assertTrue(self.client.wait_msg("purlane/%s/%s/availability" % (instance, serial), "online"))
            for n in (1, 2):
                self.assertTrue(self.client.wait_msg("purlane/%s/%s/relay/%d" % (instance, serial, n)))


class Bridging(Case):
    def test_discovery_configs_and_first_states(self):
        mods = Modules(self.folder, self.SERIALS)
        mods.vm("MOD-B", "set", "relay2", "1")
        mods.vm("MOD-B", "set", "version", "9")
        self.start(mods)
        self.ready(self.SERIALS)
        import json
        for serial in self.SERIALS:
            for n in (1, 2):
                uid = "purlane/e2e/%s/relay%d" % (serial, n)
                config = "homeassistant/switch/purlane_e2e/%s_relay%d/config" % (serial, n)
                ev = self.client.wait_msg(config)
                self.assertIsNotNone(ev, uid)
                doc = json.loads(ev[3])
                self.assertEqual(doc["unique_id"], uid)
                self.assertEqual(doc["command_topic"], "purlane/e2e/%s/relay/%d/set" % (serial, n))
                self.assertEqual(doc["state_topic"], "purlane/e2e/%s/relay/%d" % (serial, n))
                self.assertEqual([a["topic"] for a in doc["availability"]],
                                 ["purlane/bridge/e2e/state", "purlane/e2e/%s/availability" % serial])
                self.assertEqual(doc["device"]["sw_version"], "9" if serial == "MOD-B" else "1")
                self.assertEqual(self.client.retained(config), ev[3])
        self.assertEqual(self.client.retained("purlane/e2e/MOD-B/relay/2"), "ON")
        self.assertEqual(self.client.retained("purlane/e2e/MOD-A/relay/2"), "OFF")
        self.assertEqual(self.client.retained("purlane/e2e/MOD-A/availability"), "online")
        self.assertEqual(self.client.retained("purlane/bridge/e2e/state"), "online")

        # Home Assistant restarting asks for discovery again.
        since = self.client.mark()
        self.client.pub("homeassistant/status", "online")
        self.assertTrue(self.client.wait_msg("homeassistant/switch/purlane_e2e/MOD-A_relay1/config", since=since))

    def test_button_pulses_its_relay_for_the_configured_time(self):
        import json
        mods = Modules(self.folder, self.SERIALS)
        service = self.start(mods, "e2e", "--pulse-ms", "300")
        self.ready(self.SERIALS)
        for serial in self.SERIALS:
            for n in (1, 2):
                ev = self.client.wait_msg("homeassistant/button/purlane_e2e/%s_relay%d/config" % (serial, n))
                self.assertIsNotNone(ev, (serial, n))
                doc = json.loads(ev[3])
                self.assertEqual(doc["command_topic"], "purlane/e2e/%s/relay/%d/pulse" % (serial, n))
                self.assertEqual(doc["payload_press"], "300")
                self.assertEqual(doc["unique_id"], "purlane/e2e/%s/relay%d/pulse" % (serial, n))
                self.assertEqual(doc["device"]["identifiers"], ["purlane/e2e/%s" % serial])
        # Home Assistant presses it: it publishes payload_press.
        doc = json.loads(self.client.wait_msg("homeassistant/button/purlane_e2e/MOD-B_relay2/config")[3])
        since = self.client.mark()
        pressed = time.monotonic()
        self.client.pub(doc["command_topic"], doc["payload_press"])
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/2", "ON", since=since))
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/2", "OFF", since=since))
        self.assertGreaterEqual(time.monotonic() - pressed, 0.3)
        self.assertEqual(mods.relay("MOD-B", 2), "0")
        # The log names who asked, and why it ended.
        self.assertTrue(service.wait_log("module MOD-B: relay 2 ON for 300 ms, asked by MQTT"), service.log())
        self.assertTrue(service.wait_log("module MOD-B: relay 2 OFF, pulse ended"), service.log())

    def test_set_and_toggle_reach_the_module_and_come_back_retained(self):
        mods = Modules(self.folder, self.SERIALS)
        self.start(mods)
        self.ready(self.SERIALS)
        for serial in self.SERIALS:
            for n in (1, 2):
                topic = "purlane/e2e/%s/relay/%d" % (serial, n)
                for payload, state, word in (("ON", "1", "ON"), ("OFF", "0", "OFF"), ("TOGGLE", "1", "ON"),
                                             ("TOGGLE", "0", "OFF")):
                    since = self.client.mark()
                    self.client.pub(topic + "/set", payload)
                    self.assertTrue(self.client.wait_msg(topic, word, since=since), (topic, payload))
                    self.assertEqual(mods.relay(serial, n), state, (topic, payload))
                self.client.pub(topic + "/set", "ON")
                self.assertTrue(self.client.wait_msg(topic, "ON", since=self.client.mark() - 1))
        for serial in self.SERIALS:
            for n in (1, 2):
                self.assertEqual(self.client.retained("purlane/e2e/%s/relay/%d" % (serial, n)), "ON")
                self.assertEqual(mods.relay(serial, n), "1")

    def test_pulse_switches_off_after_its_time(self):
        mods = Modules(self.folder, self.SERIALS)
        self.start(mods)
        self.ready(self.SERIALS)
        topic = "purlane/e2e/MOD-A/relay/2"
        since = self.client.mark()
        sent = time.monotonic()
        self.client.pub(topic + "/pulse", "400")
        self.assertTrue(self.client.wait_msg(topic, "ON", since=since))
        self.assertEqual(mods.relay("MOD-A", 2), "1")
        self.assertTrue(self.client.wait_msg(topic, "OFF", since=since))
        self.assertGreaterEqual(time.monotonic() - sent, 0.4)
        self.assertEqual(mods.relay("MOD-A", 2), "0")
        # A set replaces a pending pulse: the relay stays on past it.
        self.client.pub("purlane/e2e/MOD-B/relay/1/pulse", "300")
        self.client.pub("purlane/e2e/MOD-B/relay/1/set", "ON")
        since = self.client.mark()
        time.sleep(0.6)
        self.assertIsNone(self.client.wait_msg("purlane/e2e/MOD-B/relay/1", "OFF", since=since, timeout=0))
        self.assertEqual(mods.relay("MOD-B", 1), "1")

    def test_switch_behind_its_back_is_noticed(self):
        mods = Modules(self.folder, self.SERIALS)
        self.start(mods)
        self.ready(self.SERIALS)
        since = self.client.mark()
        mods.vm("MOD-B", "set", "relay1", "1")
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/1", "ON", since=since))
        self.assertEqual(self.client.retained("purlane/e2e/MOD-B/relay/1"), "ON")

    def test_unplug_and_plug_again(self):
        mods = Modules(self.folder, self.SERIALS)
        service = self.start(mods)
        self.ready(self.SERIALS)
        since = self.client.mark()
        mods.vm("MOD-B", "unplug")
        t0 = time.monotonic()
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/availability", "offline", since=since))
        self.assertLess(time.monotonic() - t0, 2.0)
        # The other module carries on.
        self.client.pub("purlane/e2e/MOD-A/relay/1/set", "ON")
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-A/relay/1", "ON", since=since))
        mods.vm("MOD-B", "set", "relay2", "1")  # changed while away
        since = self.client.mark()
        mods.vm("MOD-B", "plug")
        t0 = time.monotonic()
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/availability", "online", since=since))
        self.assertLess(time.monotonic() - t0, 2.0)
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/1", "OFF", since=since))
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/2", "ON", since=since))
        # A module plugged in for the first time is bridged too.
        mods.vm(None, "add", "MOD-C")
        t0 = time.monotonic()
        self.assertTrue(self.client.wait_msg("homeassistant/switch/purlane_e2e/MOD-C_relay2/config", since=since))
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-C/availability", "online", since=since))
        self.assertLess(time.monotonic() - t0, 2.0)
        self.assertIsNone(service.proc.poll())

    def test_held_module_holds_up_only_its_own_commands(self):
        mods = Modules(self.folder, self.SERIALS)
        self.start(mods)
        self.ready(self.SERIALS)
        # Another program keeps MOD-A's exchange lock for 1.5 s (the library
        # waits up to 2.5 s for its turn).
        hold = subprocess.Popen([OPTS.vm, "--file", mods.path, "--serial", "MOD-A", "hold", "1.5"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = hold.stdout.readline()  # (stderr is read only once it ends)
        if line != "held\n":
            hold.wait(timeout=BOUND)
            self.fail("purlane-vm hold: " + hold.stderr.read())
        since = self.client.mark()
        t0 = time.monotonic()
        self.client.pub("purlane/e2e/MOD-A/relay/1/set", "ON")
        self.client.pub("purlane/e2e/MOD-B/relay/1/set", "ON")
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/1", "ON", since=since))
        self.assertLess(time.monotonic() - t0, 0.8)
        self.assertIsNone(self.client.wait_msg("purlane/e2e/MOD-A/relay/1", "ON", since=since, timeout=0))
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-A/relay/1", "ON", since=since))
        # It waited its turn: the lock was held 1.5 s from "held" on.
        self.assertGreaterEqual(time.monotonic() - t0, 1.4)
        self.assertEqual(hold.wait(timeout=BOUND), 0)
        hold.stdout.close()
        hold.stderr.close()
        self.assertEqual(mods.relay("MOD-A", 1), "1")

    def test_bad_input_switches_nothing_and_says_why_once(self):
        mods = Modules(self.folder, self.SERIALS)
        service = self.start(mods)
        self.ready(self.SERIALS)
        cases = [
            ("purlane/e2e/MOD-A/relay/1/set", b"on", "not ON, OFF or TOGGLE"),
            ("purlane/e2e/MOD-A/relay/1/set", b"", "not ON, OFF or TOGGLE"),
            ("purlane/e2e/MOD-A/relay/1/set", b"ON\n", "not ON, OFF or TOGGLE"),
            ("purlane/e2e/MOD-A/relay/1/set", b"\xff\x00", "not ON, OFF or TOGGLE"),
            ("purlane/e2e/MOD-A/relay/1/set", b"ON" * 17, "payload of 34 bytes"),
            ("purlane/e2e/MOD-A/relay/1/set", b"X" * 100000, "payload of 100000 bytes"),
            ("purlane/e2e/MOD-A/relay/1/pulse", b"0", "out of range"),
            ("purlane/e2e/MOD-A/relay/1/pulse", b"3600001", "out of range"),
            ("purlane/e2e/MOD-A/relay/1/pulse", b"-5", "not a whole number"),
            ("purlane/e2e/MOD-A/relay/1/pulse", b"1.5", "not a whole number"),
            ("purlane/e2e/MOD-A/relay/1/pulse", b"ON", "not a whole number"),
            ("purlane/e2e/MOD-A/relay/1/pulse", b"", "empty"),
            ("purlane/e2e/MOD-A/relay/3/set", b"ON", "relays are 1 and 2"),
            ("purlane/e2e/MOD-A/relay/x/pulse", b"100", "relays are 1 and 2"),
            ("purlane/e2e/NOPE/relay/1/set", b"ON", "no module"),
        ]
        before = service.log().count("refused")
        for i, (topic, payload, why) in enumerate(cases, 1):
            self.client.pub(topic, payload)
            self.assertTrue(service.wait_log("refused", before + i), (topic, payload, service.log()))
            last = service.log().rstrip("\n").split("\n")[-1]
            self.assertIn(why, last, (topic, payload))
        # Nothing switched, one line each, and the service carries on.
        self.assertEqual(service.log().count("refused"), before + len(cases))
        for serial in self.SERIALS:
            for n in (1, 2):
                self.assertEqual(mods.relay(serial, n), "0", (serial, n))
        since = self.client.mark()
        self.client.pub("purlane/e2e/MOD-A/relay/1/set", "ON")
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-A/relay/1", "ON", since=since))

    def test_retained_command_is_not_run(self):
        # Left on the broker, it would run again at every reconnect.
        self.client.pub("purlane/e2e/MOD-B/relay/2/set", "ON", retain=True)
        self.client.pub("purlane/e2e/MOD-B/relay/1/pulse", "100", retain=True)
        self.assertEqual(self.client.retained("purlane/e2e/MOD-B/relay/2/set"), "ON")
        mods = Modules(self.folder, self.SERIALS)
        service = self.start(mods)
        self.ready(self.SERIALS)
        self.assertTrue(service.wait_log("must not be retained", 2), service.log())
        self.assertEqual(mods.relay("MOD-B", 2), "0")
        self.assertEqual(mods.relay("MOD-B", 1), "0")
        # Published retained while the service is connected: refused too.
        self.client.pub("purlane/e2e/MOD-A/relay/1/set", "ON", retain=True)
        self.assertTrue(service.wait_log("must not be retained", 3), service.log())
        self.assertIn("purlane/e2e/MOD-A/relay/1/set", service.log().rstrip("\n").split("\n")[-1])
        # Clearing them is no command and no refusal. The bad command after
        # them comes in last: once it is refused, they have been taken.
        before = service.log().count("refused")
        for topic in ("purlane/e2e/MOD-A/relay/1/set", "purlane/e2e/MOD-B/relay/2/set",
                      "purlane/e2e/MOD-B/relay/1/pulse"):
            self.client.pub(topic, "", retain=True)
        self.client.pub("purlane/e2e/MOD-A/relay/2/set", "probe")
        self.assertTrue(service.wait_log("refused", before + 1), service.log())
        self.assertEqual(service.log().count("refused"), before + 1, service.log())
        self.assertIn("not ON, OFF or TOGGLE", service.log())
        for serial in self.SERIALS:
            for n in (1, 2):
                self.assertEqual(mods.relay(serial, n), "0", (serial, n))

    def test_sigterm_ends_pulses_and_goes_offline(self):
        mods = Modules(self.folder, self.SERIALS)
        service = self.start(mods)
        self.ready(self.SERIALS)
        since = self.client.mark()
        self.client.pub("purlane/e2e/MOD-A/relay/1/pulse", "3600000")
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-A/relay/1", "ON", since=since))
        self.assertEqual(service.stop(), 0)
        self.assertEqual(mods.relay("MOD-A", 1), "0")
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-A/relay/1", "OFF", since=since))
        self.assertEqual(self.client.retained("purlane/bridge/e2e/state"), "offline")
        self.assertEqual(self.client.retained("purlane/e2e/MOD-A/availability"), "offline")


class BrokerFaults(Case):
    def test_broker_killed_and_started_again(self):
        mods = Modules(self.folder, self.SERIALS)
        service = self.start(mods)
        self.ready(self.SERIALS)
        self.broker.stop()
        self.assertTrue(service.wait_log("lost the broker"), service.log())
        mods.vm("MOD-A", "set", "relay1", "1")  # while the broker is away
        self.assertTrue(service.wait_log("retrying", 2), service.log())  # a few failed retries
        self.assertIsNone(service.proc.poll())
        since = self.client.mark()
        self.broker.start()  # same port, nothing retained
        self.assertTrue(self.client.wait(lambda e: e[0] == "connected", since=since, timeout=BOUND))
        # Everything retained again, and the service listens again.
        self.assertTrue(self.client.wait_msg("purlane/bridge/e2e/state", "online", since=since, timeout=10))
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-A/relay/1", "ON", since=since))
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/2", since=since))
        self.assertEqual(self.client.retained("purlane/e2e/MOD-A/relay/1"), "ON")
        self.assertEqual(self.client.retained("purlane/e2e/MOD-B/availability"), "online")
        self.assertIsNotNone(self.client.retained("homeassistant/switch/purlane_e2e/MOD-B_relay2/config"))
        since = self.client.mark()
        self.client.pub("purlane/e2e/MOD-B/relay/2/set", "ON")
        self.assertTrue(self.client.wait_msg("purlane/e2e/MOD-B/relay/2", "ON", since=since))
        self.assertEqual(mods.relay("MOD-B", 2), "1")

    def test_broker_will_marks_the_bridge_offline(self):
        mods = Modules(self.folder, self.SERIALS)
        service = self.start(mods)
        self.ready(self.SERIALS)
        since = self.client.mark()
        service.stop(signal.SIGKILL)
        self.assertTrue(self.client.wait_msg("purlane/bridge/e2e/state", "offline", since=since, timeout=10))


class Credentials(Case):
    def test_password_from_file_never_logged(self):
        pwfile = os.path.join(self.folder, "broker-passwords")
        secret = "s3cret-Pass-42"
        subprocess.run(["mosquitto_passwd", "-c", "-b", pwfile, "bridge", secret], check=True,
                       capture_output=True, timeout=BOUND)
        # Run as root, mosquitto drops to its own user: let that user in.
        os.chmod(self.folder, 0o755)
        os.chmod(pwfile, 0o644)
        locked = Broker(self.folder, extra="allow_anonymous false\npassword_file %s\n" % pwfile)
        try:
            mods = Modules(self.folder, self.SERIALS)
            good = os.path.join(self.folder, "good")
            bad = os.path.join(self.folder, "bad")
            with open(good, "w") as f:
                f.write(secret + "\n")
            with open(bad, "w") as f:
                f.write("wrong-" + secret + "\n")
            ok = Service(self.folder, locked.port, mods, "good", "--mqtt-username", "bridge",
                         "--mqtt-password-file", good)
            self.services.append(ok)
            refused = Service(self.folder, locked.port, mods, "bad", "--mqtt-username", "bridge",
                              "--mqtt-password-file", bad)
            self.services.append(refused)
            self.assertTrue(ok.wait_log("connected to the broker"), ok.log())
            self.assertTrue(refused.wait_log("refused the connection"), refused.log())
            for s in (ok, refused):
                self.assertNotIn(secret, s.log())
                self.assertEqual(s.stop(), 0)
                self.assertNotIn(secret, s.log())
        finally:
            locked.close()


class Tls(Case):
    def make_ca(self, name):
        """A CA and a certificate for 127.0.0.1 signed by it; returns the paths."""
        d = os.path.join(self.folder, name)
        os.mkdir(d)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

        def ossl(*args):
            subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True, timeout=BOUND * 2)

        ossl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=" + name)
        ossl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.crt", "-days", "2", "-extfile", "san.ext")
        for f in os.listdir(d):
            os.chmod(os.path.join(d, f), 0o644)  # the broker reads them as its own user
        os.chmod(d, 0o755)
        return {k: os.path.join(d, k) for k in ("ca.crt", "server.crt", "server.key")}

    def test_tls_with_the_right_ca_only(self):
        if not shutil.which("openssl"):
            self.skipTest("no openssl to make certificates")
        os.chmod(self.folder, 0o755)
        ours, other = self.make_ca("ours"), self.make_ca("other")
        tls_port = free_port()
        # The test's client stays on the plain listener of the same broker.
        tls = Broker(self.folder, extra="allow_anonymous true\nlistener %d 127.0.0.1\ncafile %s\ncertfile %s\n"
                     "keyfile %s\n" % (tls_port, ours["ca.crt"], ours["server.crt"], ours["server.key"]))
        try:
            client = Client(tls.port)
            client.sub("purlane/#")
            mods = Modules(self.folder, self.SERIALS)
            good = Service(self.folder, tls_port, mods, "tls", "--mqtt-ca", ours["ca.crt"])
            self.services.append(good)
            wrong = Service(self.folder, tls_port, mods, "wrongca", "--mqtt-ca", other["ca.crt"])
            self.services.append(wrong)
            self.assertTrue(client.wait_msg("purlane/bridge/tls/state", "online"), good.log())
            self.assertTrue(good.wait_log("(TLS)"), good.log())
            self.assertTrue(client.wait_msg("purlane/tls/MOD-A/availability", "online"))
            # A broker whose certificate the given CA did not sign: never connected.
            self.assertTrue(wrong.wait_log("retrying", 2), wrong.log())
            self.assertNotIn("connected to the broker", wrong.log())
            self.assertIsNone(client.wait_msg("purlane/bridge/wrongca/state", timeout=0))
            self.assertEqual(good.stop(), 0)
            self.assertEqual(wrong.stop(), 0)
            client.close()
        finally:
            tls.close()


class TwoServices(Case):
    def test_one_client_switches_modules_of_both(self):
        alpha = Modules(self.folder, ["ALPHA-1", "ALPHA-2"], "alpha.txt")
        beta = Modules(self.folder, ["BETA-1", "BETA-2"], "beta.txt")
        sa = self.start(alpha, "alpha")
        sb = self.start(beta, "beta")
        self.ready(["ALPHA-1", "ALPHA-2"], "alpha")
        self.ready(["BETA-1", "BETA-2"], "beta")
        since = self.client.mark()
        for topic in ("purlane/alpha/ALPHA-2/relay/1", "purlane/beta/BETA-1/relay/1"):
            self.client.pub(topic + "/set", "ON")
        for topic in ("purlane/alpha/ALPHA-2/relay/1", "purlane/beta/BETA-1/relay/1"):
            self.assertTrue(self.client.wait_msg(topic, "ON", since=since))
        self.assertEqual(alpha.relay("ALPHA-2", 1), "1")
        self.assertEqual(beta.relay("BETA-1", 1), "1")
        self.assertEqual(alpha.relay("ALPHA-1", 1), "0")
        self.assertEqual(beta.relay("BETA-2", 1), "0")
        # Each bridge has its own state; stopping one leaves the other.
        self.assertEqual(sa.stop(), 0)
        self.assertEqual(self.client.retained("purlane/bridge/alpha/state"), "offline")
        self.assertEqual(self.client.retained("purlane/bridge/beta/state"), "online")
        since = self.client.mark()
        self.client.pub("purlane/beta/BETA-2/relay/2/set", "TOGGLE")
        self.assertTrue(self.client.wait_msg("purlane/beta/BETA-2/relay/2", "ON", since=since))
        self.assertIsNone(sb.proc.poll())

    def test_one_serial_number_on_two_hosts_and_hostile_serials(self):
        # Each host has a module DUP2. On alpha, a serial number is the path
        # name of its module without one (at vm:module/3), and another is
        # beta's instance name and its module without one.
        alpha = Modules(self.folder, ["DUP2", "path-vm_module_3", "NONE", "beta_path-vm_module_2"], "alpha.txt")
        alpha.vm("NONE", "set", "serial", "")
        beta = Modules(self.folder, ["DUP2", "NONE"], "beta.txt")
        beta.vm("NONE", "set", "serial", "")
        self.start(alpha, "alpha")
        self.start(beta, "beta")
        names = {"alpha": ["DUP2", "serial-path-vm_module_3", "path-vm_module_3", "beta_path-vm_module_2"],
                 "beta": ["DUP2", "path-vm_module_2"]}
        for instance, modules in names.items():
            self.ready(modules, instance)
        # Every switch config on its own topic, with its own id and topics.
        import json
        configs = {}
        for instance, modules in names.items():
            for module in modules:
                for n in (1, 2):
                    topic = "homeassistant/switch/purlane_%s/%s_relay%d/config" % (instance, module, n)
                    ev = self.client.wait_msg(topic)
                    self.assertIsNotNone(ev, topic)
                    configs[topic] = json.loads(ev[3])
        switch_configs = [e for e in self.client.msgs() if e[2].startswith("homeassistant/switch/")]
        self.assertEqual(len({e[2] for e in switch_configs}), len(configs))
        for key in ("unique_id", "command_topic", "state_topic"):
            self.assertEqual(len({c[key] for c in configs.values()}), len(configs), key)
        # One command switches one module.
        since = self.client.mark()
        self.client.pub("purlane/beta/DUP2/relay/1/set", "ON")
        self.assertTrue(self.client.wait_msg("purlane/beta/DUP2/relay/1", "ON", since=since))
        self.client.pub("purlane/alpha/serial-path-vm_module_3/relay/2/set", "ON")
        self.assertTrue(self.client.wait_msg("purlane/alpha/serial-path-vm_module_3/relay/2", "ON", since=since))
        self.assertEqual(beta.relay("DUP2", 1), "1")
        self.assertEqual(alpha.relay("DUP2", 1), "0")
        self.assertEqual(alpha.relay("path-vm_module_3", 2), "1")
        self.assertEqual(beta.relay("DUP2", 2), "0")
        self.assertIsNone(self.client.wait_msg("purlane/alpha/DUP2/relay/1", "ON", since=since, timeout=0))

    def test_two_services_with_one_instance_name_stop_fighting(self):
        first = Modules(self.folder, ["ONE-1"], "one.txt")
        second = Modules(self.folder, ["TWO-1"], "two.txt")
        older = self.start(first, "same")
        self.ready(["ONE-1"], "same")
        newer = Service(self.folder, self.broker.port, second, "same")
        self.services.append(newer)
        # The one that comes second asks first, is answered, says why once
        # and leaves with status 3, never taking the client id.
        self.assertEqual(newer.proc.wait(timeout=BOUND * 2), 3, newer.log())
        self.assertEqual(newer.log().count("another purlaned is connected"), 1, newer.log())
        self.assertIn("--instance", newer.log())
        self.assertNotIn("module(s) published", newer.log())
        self.assertIsNone(self.client.wait_msg("purlane/same/TWO-1/availability", timeout=0))
        # The first one carried on, never knocked off.
        since = self.client.mark()
        self.client.pub("purlane/same/ONE-1/relay/1/set", "ON")
        self.assertTrue(self.client.wait_msg("purlane/same/ONE-1/relay/1", "ON", since=since))
        self.assertEqual(older.log().count("module(s) published"), 1, older.log())
        self.assertNotIn("lost the broker", older.log())
        self.assertEqual(self.client.retained("purlane/bridge/same/state"), "online")
        # Another instance name is welcome.
        third = self.start(second, "other")
        self.ready(["TWO-1"], "other")
        self.assertIsNone(third.proc.poll())


class MixedBoards(Case):
    """The two-relay module beside a HID relay board of eight relays."""

    HID = "HR008"

    def mixed(self):
        mods = Modules(self.folder, ["MOD-A"])
        if not mods.add_board(self.HID, "hid-relay", 8):
            self.skipTest("purlane-vm cannot simulate a HID relay board")
        return mods

    def test_every_relay_published_discovered_switched_and_refused_past_the_count(self):
        import json
        mods = self.mixed()
        mods.vm(self.HID, "set", "relay5", "1")
        service = self.start(mods, "e2e", "--max-on", "%s/8=0.6" % self.HID)
        for serial, count in (("MOD-A", 2), (self.HID, 8)):
            self.assertTrue(self.client.wait_msg("purlane/e2e/%s/availability" % serial, "online"), service.log())
            for n in range(1, count + 1):
                self.assertTrue(self.client.wait_msg("purlane/e2e/%s/relay/%d" % (serial, n)), (serial, n))
        self.assertEqual(self.client.retained("purlane/e2e/%s/relay/5" % self.HID), "ON")
        self.assertEqual(self.client.retained("purlane/e2e/%s/relay/8" % self.HID), "OFF")

        # Discovery: a switch and a button per relay the board has, no more.
        def configs(component, serial):
            prefix = "homeassistant/%s/purlane_e2e/%s_relay" % (component, serial)
            return {e[2]: json.loads(e[3]) for e in self.client.msgs() if e[2].startswith(prefix) and e[3]}

        last = "homeassistant/button/purlane_e2e/%s_relay8/config" % self.HID
        self.assertTrue(self.client.wait_msg(last))
        for component in ("switch", "button"):
            self.assertEqual(len(configs(component, self.HID)), 8, component)
            self.assertEqual(len(configs(component, "MOD-A")), 2, component)
        device = configs("switch", self.HID)["homeassistant/switch/purlane_e2e/%s_relay8/config" % self.HID]["device"]
        self.assertEqual(device["model"], "USB HID relay board, 8 relays")
        self.assertNotIn("sw_version", device)  # the board has no firmware version
        self.assertEqual(device["serial_number"], self.HID)

        # Relay 8 switched over MQTT, nothing else; its maximum on-time ends it.
        before = mods.relays()
        since = self.client.mark()
        self.client.pub("purlane/e2e/%s/relay/8/set" % self.HID, "ON")
        self.assertTrue(self.client.wait_msg("purlane/e2e/%s/relay/8" % self.HID, "ON", since=since))
        self.assertTrue(self.client.wait_msg("purlane/e2e/%s/relay/8" % self.HID, "OFF", since=since))
        self.assertTrue(service.wait_log("module %s: relay 8 OFF, maximum on-time" % self.HID), service.log())
        self.assertEqual(mods.relays(), before)

        # Switched behind the service's back: seen at the next poll.
        since = self.client.mark()
        mods.vm(self.HID, "set", "relay7", "1")
        self.assertTrue(self.client.wait_msg("purlane/e2e/%s/relay/7" % self.HID, "ON", since=since))

        # Past each board's own count: refused, naming the count.
        for topic, why in (("purlane/e2e/%s/relay/9/set" % self.HID, "relays are 1 to 8"),
                           ("purlane/e2e/MOD-A/relay/8/set" , "relays are 1 and 2")):
            refused = service.log().count("refused")
            self.client.pub(topic, "ON")
            self.assertTrue(service.wait_log("refused", refused + 1), service.log())
            self.assertIn(why, service.log().rstrip("\n").split("\n")[-1], topic)
        self.assertEqual(mods.relay("MOD-A", 1), "0")
        self.assertEqual(mods.relay("MOD-A", 2), "0")


def main():
    global OPTS, MOSQUITTO
    p = argparse.ArgumentParser()
    p.add_argument("--purlaned", required=True)
    p.add_argument("--vm", required=True)
    p.add_argument("--virtual-dir", required=True)
    p.add_argument("--client", required=True)
    OPTS, rest = p.parse_known_args()
    MOSQUITTO = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/sbin")
    if not MOSQUITTO or not shutil.which("mosquitto_passwd"):
        print("mosquitto is not installed (tools/install-deps.sh native): skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
