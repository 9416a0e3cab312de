#!/usr/bin/env python3
"""The purlane tool against the virtual module: commands, output, JSON and
exit status, with the module plugged, unplugged, silent or misidentifying.

Every case gets a fresh state file (PURLANE_VIRTUAL_MODULE), set up with
purlane-vm, and runs the tool with the loader pointed at the virtual build of
the library (LD_LIBRARY_PATH on Linux, WINEPATH under Wine).

  cli_test.py --tool PURLANE --vm PURLANE_VM --virtual-dir DIR [--runner COMMAND...]
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

OPTS = None


def SET(key, value):
    return ("set", key, str(value))


UNPLUG = ("unplug",)


def FAULT(name):
    return ("fault", name)


def RAW(line):
    """A line appended to the state file as bytes (serials with any byte)."""
    return ("raw", line)


def ADD(serial):
    """A further module in the same state file."""
    return ("add", serial)


def BOARD(serial, kind, relays):
    """A further board of another kind in the same state file."""
    return ("add", serial, kind, str(relays))


def AT(serial, *step):
    """A step for the module with this serial number, among several."""
    return ("--serial", serial) + step


# Two modules: number 1, VM-0001 at vm:module, and number 2, VM-0002 at
# vm:module/2.
TWO = (ADD("VM-0002"),)
# The same, both with the serial number VM-0001.
DUPLICATE = TWO + (AT("VM-0002", "set", "serial", "VM-0001"),)


class Module:
    """One virtual module in a temp state file, and the tool run against it."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "module.txt")
        # the udev rule folders the tool looks in: none, unless a test says
        self.rules = os.path.join(folder, "no-rules")

    def _run(self, argv, env):
        cmd = OPTS.runner + argv
        # run in the module's own folder: Windows looks for a DLL in the
        # current folder before PATH, and a build folder holds the real one
        p = subprocess.run(cmd, env=env, cwd=os.path.dirname(self.path), capture_output=True,
                           timeout=120)
        norm = lambda b: b.decode("ascii").replace("\r\n", "\n")
        return p.returncode, norm(p.stdout), norm(p.stderr)

    def setup(self, steps):
        for step in steps:
            if step[0] == "raw":
                with open(self.path, "ab") as f:
                    f.write(step[1] + b"\n")
                continue
            rc, out, err = self._run([OPTS.vm, "--file", self.path] + [str(a) for a in step],
                                     dict(os.environ))
            assert rc == 0, "purlane-vm %s: %s" % (step, err)

    def state(self, id=None):
        """The settings of the first module, or of module number @id."""
        at = ["--id", str(id)] if id else []
        rc, out, err = self._run([OPTS.vm, "--file", self.path] + at + ["show"], dict(os.environ))
        assert rc == 0, err
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def relays(self, id=None):
        state = self.state(id)
        return state["relay1"], state["relay2"]

    def env(self):
        env = dict(os.environ)
        env["PURLANE_VIRTUAL_MODULE"] = self.path
        env["PURLANE_UDEV_RULES_DIRS"] = self.rules
        if OPTS.runner:
            env["WINEPATH"] = OPTS.virtual_dir
            env["WINEDEBUG"] = "-all"  # the tool's stderr is checked line by line
        else:
            env["LD_LIBRARY_PATH"] = OPTS.virtual_dir
        return env

    def purlane(self, *args):
        return self._run([OPTS.tool] + list(args), self.env())

    def start(self, *args, vm=False):
        """The tool (or purlane-vm) started, stdout and stderr piped; text
        lines with "\n" endings. SIGINT and SIGTERM as a terminal's program
        gets them, whatever this test runner inherited."""
        argv = [OPTS.vm, "--file", self.path] if vm else [OPTS.tool]
        default_signals = None
        if not OPTS.runner:
            default_signals = lambda: [signal.signal(s, signal.SIG_DFL)
                                       for s in (signal.SIGINT, signal.SIGTERM)]
        return subprocess.Popen(OPTS.runner + argv + list(args), env=self.env(),
                                cwd=os.path.dirname(self.path), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, preexec_fn=default_signals)


class ToolTest(unittest.TestCase):
    def module(self, steps=()):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        m = Module(folder.name)
        m.setup(steps)
        return m

    def assertOneErrorLine(self, err, *fragments):
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("purlane: "), err)
        for f in fragments:
            self.assertIn(f, err)

    def assertRun(self, m, args, status, out_expected, fragments):
        """The tool run with @p args: its status and output, and no error
        text (@p fragments None) or one error line holding each fragment."""
        rc, out, err = m.purlane(*args)
        self.assertEqual((rc, out), (status, out_expected), err)
        if fragments is None:
            self.assertEqual(err, "")
        else:
            self.assertOneErrorLine(err, *fragments)


class TextOutput(ToolTest):
    # module setup, arguments, expected stdout
    CASES = [
        ((), ["status"], "version: 1\nserial: VM-0001\nrelay 1: off\nrelay 2: off\n"),
        ((SET("relay2", 1), SET("version", 200)), ["status"],
         "version: 200\nserial: VM-0001\nrelay 1: off\nrelay 2: on\n"),
        ((SET("relay1", 1),), ["read", "1"], "on\n"),
        ((SET("relay1", 1),), ["read", "2"], "off\n"),
        ((SET("version", 255),), ["version"], "255\n"),
        ((), ["serial"], "VM-0001\n"),
        ((SET("serial", "SN 42/x"),), ["serial"], "SN 42/x\n"),
        # an empty serial number from a module that answers is not a failure
        ((RAW(b"serial="),), ["serial"], "\n"),
        # bytes a terminal should not get are shown escaped
        ((RAW(b"serial=A\\B\x01\x7f\xff"),), ["serial"], "A\\\\B\\x01\\x7f\\xff\n"),
    ]

    def test_commands_print_module_values(self):
        for steps, args, expected in self.CASES:
            with self.subTest(args=args, steps=steps):
                rc, out, err = self.module(steps).purlane(*args)
                self.assertEqual((rc, out, err), (0, expected, ""))

    def test_help(self):
        rc, out, err = self.module().purlane("--help")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("usage: purlane"), out)
        for command in ("status", "on N|all", "off N|all", "pulse N|all", "read N", "version", "serial",
                        "--json", "--version", "1m30s", "relay count"):
            self.assertIn(command, out)

    def test_version_is_the_project_version(self):
        for args in (["--version"], ["--json", "on", "1", "--version"]):
            with self.subTest(args=args):
                rc, out, err = self.module((UNPLUG,)).purlane(*args)
                self.assertEqual((rc, out, err), (0, "purlane %s\n" % OPTS.project_version, ""))


class Switching(ToolTest):
    # module setup, arguments, expected stdout, relay1 and relay2 afterwards
    CASES = [
        ((), ["on", "1"], "relay 1: on\n", "1", "0"),
        ((), ["on", "2"], "relay 2: on\n", "0", "1"),
        ((SET("relay1", 1), SET("relay2", 1)), ["off", "2"], "relay 2: off\n", "1", "0"),
        ((SET("relay1", 1), SET("relay2", 1)), ["off", "1"], "relay 1: off\n", "0", "1"),
        ((), ["on", "all"], "relay 1: on\nrelay 2: on\n", "1", "1"),
        ((SET("relay1", 1), SET("relay2", 1)), ["off", "all"], "relay 1: off\nrelay 2: off\n", "0", "0"),
        # switching to the state the relay is already in is still confirmed
        ((SET("relay2", 1),), ["on", "2"], "relay 2: on\n", "0", "1"),
    ]

    def test_switch_changes_only_the_named_relays(self):
        for steps, args, expected, relay1, relay2 in self.CASES:
            with self.subTest(args=args, steps=steps):
                m = self.module(steps)
                self.assertEqual(m.purlane(*args), (0, expected, ""))
                state = m.state()
                self.assertEqual((state["relay1"], state["relay2"]), (relay1, relay2))

    def test_state_persists_to_the_next_run(self):
        m = self.module()
        self.assertEqual(m.purlane("on", "2")[0], 0)
        self.assertEqual(m.purlane("read", "2"), (0, "on\n", ""))
        self.assertEqual(m.purlane("off", "all")[0], 0)
        self.assertEqual(m.purlane("status")[1], "version: 1\nserial: VM-0001\nrelay 1: off\nrelay 2: off\n")


class Failures(ToolTest):
    NOT_FOUND = ("not found", "cable")
    NO_ANSWER = ("did not identify itself", "plug it in again")
    MODULES = [
        ("unplugged", (UNPLUG,), NOT_FOUND),
        ("silent", (FAULT("silent"),), NO_ANSWER),
        ("bad-signature", (FAULT("bad-signature"),), NO_ANSWER),
        ("channel fails to open", (FAULT("fail-open-read"),), NOT_FOUND),
    ]
    COMMANDS = [["status"], ["on", "1"], ["off", "all"], ["read", "2"], ["version"], ["serial"]]

    def test_no_usable_module_fails_every_command(self):
        for name, steps, fragments in self.MODULES:
            for args in self.COMMANDS:
                with self.subTest(module=name, args=args):
                    m = self.module(steps + (SET("relay1", 1),))
                    rc, out, err = m.purlane(*args)
                    self.assertEqual((rc, out), (1, ""))
                    self.assertOneErrorLine(err, *fragments)
                    self.assertEqual(m.state()["relay1"], "1")  # nothing switched

    def test_silent_spell_ends_when_the_module_answers_again(self):
        # Any number of runs against a silent module leave nothing behind:
        # the first run after it answers again works.
        m = self.module((FAULT("silent"),))
        for args in [["version"], ["on", "1"], ["read", "2"], ["status"], ["serial"], ["version"],
                     ["off", "all"]]:
            rc, out, err = m.purlane(*args)
            self.assertEqual((rc, out), (1, ""), args)
        m.setup((FAULT("none"),))
        self.assertEqual(m.purlane("version"), (0, "1\n", ""))
        self.assertEqual(m.purlane("on", "2")[0], 0)
        self.assertEqual(m.relays(), ("0", "1"))

    # module setup, arguments, text printed before the failure, error fragment
    COMMAND_FAILURES = [
        ((SET("version", 0),), ["version"], "", "version"),
        ((SET("version", 0),), ["status"], "version: 0\nserial: VM-0001\nrelay 1: off\nrelay 2: off\n",
         "did not answer"),
    ]

    def test_failed_command_exits_1(self):
        for steps, args, out_expected, fragment in self.COMMAND_FAILURES:
            with self.subTest(args=args, steps=steps):
                rc, out, err = self.module(steps).purlane(*args)
                self.assertEqual((rc, out), (1, out_expected))
                self.assertOneErrorLine(err, fragment, "retry")

    # (a relay a board may have but this one has not: Kinds.test_out_of_range_relays)
    USAGE = [[], ["on"], ["on", "9"], ["off", "0"], ["read", "01"], ["read", "all"], ["read"], ["status", "1"],
             ["version", "x"], ["bogus"], ["--bad"], ["on", "1", "2"], ["ON", "1"],
             ["list", "1"], ["pulse", "1"], ["pulse", "read", "1s"], ["pulse", "1", "500"],
             ["pulse", "1", "0ms"], ["pulse", "1", "1.5s"], ["pulse", "1", "2x"],
             ["pulse", "1", "-1s"], ["pulse", "2", "86401s"], ["pulse", "2", "24h1ms"],
             ["pulse", "1", "30s1m"],
             # the module is chosen before the command, once
             ["on", "1", "--serial", "VM-0001"], ["--serial"], ["--path"],
             ["--serial", "VM-0001", "--path", "vm:module", "on", "1"],
             ["--serial", "VM-0001", "--serial", "VM-0002", "status"]]

    def test_usage_errors_exit_2_without_touching_the_module(self):
        for args in self.USAGE:
            with self.subTest(args=args):
                m = self.module((UNPLUG,))  # a connect would fail with 1
                rc, out, err = m.purlane(*args)
                self.assertEqual((rc, out), (2, ""))
                self.assertOneErrorLine(err, "purlane --help")

    # arguments, what the error line says about them
    USAGE_MESSAGES = [
        (["on", "1", "2"], "too many arguments: 'on' takes only the relay (1, 2, ... or all), and '2' is extra"),
        (["pulse", "1", "2s", "x", "y"], "'x' and 'y' are extra"),
        (["status", "1"], "'status' takes no operand, and '1' is extra"),
        (["on"], "name the relay (1, 2, ... or all) after 'on'"),
        (["off", "9"], "relay must be 1 to 8 or all (as many as the board has), not '9'"),
        (["read", "all"], "relay must be 1 to 8 (as many as the board has), not 'all'"),
        (["pulse", "1", "1m30"], "up to a day (24h), not '1m30'"),
    ]

    def test_usage_errors_name_the_fault(self):
        for args, fragment in self.USAGE_MESSAGES:
            with self.subTest(args=args):
                rc, out, err = self.module((UNPLUG,)).purlane(*args)
                self.assertEqual((rc, out), (2, ""))
                self.assertOneErrorLine(err, fragment)

    def test_durations_past_seconds_are_taken(self):
        # taken, then the module is looked for (and is not there)
        for duration in ("5m", "1h", "1m30s", "24h"):
            with self.subTest(duration=duration):
                rc, out, err = self.module((UNPLUG,)).purlane("pulse", "1", duration)
                self.assertEqual((rc, out), (1, ""))
                self.assertOneErrorLine(err, "not found")


class JsonOutput(ToolTest):
    # module setup, arguments (after --json), expected object without "message"
    CASES = [
        ((), ["status"],
         {"command": "status", "version": 1, "serial": "VM-0001", "relay1": "off", "relay2": "off", "ok": True}),
        ((), ["on", "all"], {"command": "on", "relay1": "on", "relay2": "on", "ok": True}),
        ((SET("relay1", 1),), ["off", "1"], {"command": "off", "relay1": "off", "ok": True}),
        ((SET("relay2", 1),), ["read", "2"], {"command": "read", "relay2": "on", "ok": True}),
        ((SET("version", 9),), ["version"], {"command": "version", "version": 9, "ok": True}),
        # quote, backslash, control bytes, DEL and bytes above 0x7F
        ((RAW(b'serial=q"\\\x01\x1f\x7f\x80\xe9\xff'),), ["serial"],
         {"command": "serial", "serial": 'q"\\\x01\x1f\x7f\x80\xe9\xff', "ok": True}),
        # a count byte claiming more than the serial holds: NUL bytes copied
        ((SET("serial", "AB"), SET("serial-count", 4)), ["serial"],
         {"command": "serial", "serial": "AB\x00\x00", "ok": True}),
        ((UNPLUG,), ["status"], {"command": "status", "ok": False, "error": "not-found"}),
        ((FAULT("silent"),), ["on", "1"], {"command": "on", "ok": False, "error": "no-answer"}),
        ((FAULT("bad-signature"),), ["serial"], {"command": "serial", "ok": False, "error": "no-answer"}),
        ((SET("version", 0),), ["version"], {"command": "version", "ok": False, "error": "command-failed"}),
        ((SET("version", 0),), ["status"],
         {"command": "status", "version": 0, "serial": "VM-0001", "relay1": "off", "relay2": "off",
          "ok": False, "error": "command-failed"}),
        # a usage error names the command word given, or null
        ((), ["on", "9"], {"command": "on", "ok": False, "error": "usage"}),
        ((), ["frobnicate"], {"command": "frobnicate", "ok": False, "error": "usage"}),
        ((), ["--serial", "on", "status", "1"], {"command": "status", "ok": False, "error": "usage"}),
        ((), ["--bogus"], {"command": None, "ok": False, "error": "usage"}),
        ((), [], {"command": None, "ok": False, "error": "usage"}),
        ((), ["pulse", "2", "100ms"], {"command": "pulse", "relay2": "off", "duration_ms": 100, "ok": True}),
        (TWO + (AT("VM-0002", "set", "version", 4), AT("VM-0002", "fault", "silent")), ["list"],
         {"command": "list", "modules": [
             {"serial": "VM-0001", "version": 1, "path": "vm:module", "identified": True, "status": "ok",
              "kind": "purlane", "relays": 2},
             {"serial": None, "version": None, "path": "vm:module/2", "identified": False,
              "status": "timeout", "kind": "purlane", "relays": 2}], "ok": True}),
        ((UNPLUG,), ["list"], {"command": "list", "modules": [], "ok": True}),
        (TWO, ["on", "1"], {"command": "on", "ok": False, "error": "several-modules"}),
        (DUPLICATE, ["--serial", "VM-0001", "read", "1"],
         {"command": "read", "ok": False, "error": "duplicate-serial"}),
        (TWO, ["--serial", "VM-0003", "read", "1"], {"command": "read", "ok": False, "error": "not-found"}),
        ((FAULT("exclusive"),), ["read", "1"], {"command": "read", "ok": False, "error": "busy"}),
        ((FAULT("deny"),), ["read", "1"], {"command": "read", "ok": False, "error": "permission"}),
    ]
    REFUSED = ("usage", "several-modules", "duplicate-serial")  # exit 2

    def test_one_object_per_run(self):
        for steps, args, expected in self.CASES:
            with self.subTest(args=args, steps=steps):
                rc, out, err = self.module(steps).purlane("--json", *args)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertTrue(out.isascii(), out)
                obj = json.loads(out)
                message = obj.pop("message", None)
                self.assertEqual(obj, expected)
                if expected["ok"]:
                    self.assertEqual((rc, err, message), (0, "", None))
                else:
                    self.assertEqual(rc, 2 if expected["error"] in self.REFUSED else 1)
                    self.assertOneErrorLine(err)
                    self.assertEqual("purlane: %s\n" % message, err)

    def test_escapes_are_json_unicode_escapes(self):
        m = self.module((RAW(b"serial=\x01\xe9"),))
        rc, out, err = m.purlane("serial", "--json")  # the option may follow the command
        self.assertEqual(rc, 0, err)
        self.assertIn('"serial":"\\u0001\\u00e9"', out)


class SeveralModules(ToolTest):
    """Choosing one module among several, and refusing to guess."""

    # module setup, arguments, exit status, stdout, fragments of the error
    # line (None: no error), relays of modules 1 and 2 afterwards
    OFF = ("0", "0")
    CASES = [
        (TWO, ["--serial", "VM-0002", "on", "1"], 0, "relay 1: on\n", None,
         {"vm:module": OFF, "vm:module/2": ("1", "0")}),
        (TWO, ["--serial=VM-0001", "on", "all"], 0, "relay 1: on\nrelay 2: on\n", None,
         {"vm:module": ("1", "1"), "vm:module/2": OFF}),
        (TWO, ["--path", "vm:module/2", "--json", "on", "2"], 0,
         '{"command":"on","relay2":"on","ok":true}\n', None,
         {"vm:module": OFF, "vm:module/2": ("0", "1")}),
        (TWO + (AT("VM-0002", "set", "version", 9),), ["--path=vm:module/2", "version"], 0, "9\n",
         None, {}),
        # with the other unplugged, one module is no choice to make
        (TWO + (AT("VM-0001", "unplug"),), ["on", "1"], 0, "relay 1: on\n", None,
         {"vm:module": OFF, "vm:module/2": ("1", "0")}),
        # a serial number or path that names no module
        (TWO, ["--serial", "VM-0003", "on", "1"], 1, "",
         ("'VM-0003'", "no such module is present", "'VM-0001'", "'VM-0002'"),
         {"vm:module": OFF, "vm:module/2": OFF}),
        (TWO + (AT("VM-0002", "unplug"),), ["--serial", "VM-0002", "read", "1"], 1, "",
         ("'VM-0002'", "no such module is present"), {}),
        (TWO, ["--path", "vm:module/3", "read", "1"], 1, "", ("'vm:module/3'", "no such module"), {}),
        # the same serial number twice: listed with their paths, chosen by path
        (DUPLICATE, ["--serial", "VM-0001", "on", "1"], 2, "",
         ("2 relay modules have the serial number 'VM-0001', at vm:module and vm:module/2: "
          "choose one with --path, for example --path vm:module",),
         {"vm:module": OFF, "vm:module/2": OFF}),
        (DUPLICATE, ["--path", "vm:module/2", "on", "1"], 0, "relay 1: on\n", None,
         {"vm:module": OFF, "vm:module/2": ("1", "0")}),
        (DUPLICATE, ["on", "1"], 2, "",
         ("--serial", "--path", "'VM-0001' at vm:module,", "'VM-0001' at vm:module/2"), {}),
        # chosen by serial number, a module that cannot be asked is no match;
        # it shows up in the message
        (TWO + (AT("VM-0002", "fault", "silent"),), ["--serial", "VM-0003", "read", "1"], 1, "",
         ("'VM-0003'", "'VM-0001'", "vm:module/2: the module did not answer in time"), {}),
    ]

    def test_choosing_a_module(self):
        for steps, args, status, out_expected, fragments, relays in self.CASES:
            with self.subTest(args=args, steps=steps):
                m = self.module(steps)
                self.assertRun(m, args, status, out_expected, fragments)
                for path, expected in relays.items():
                    self.assertEqual(m.relays(2 if path == "vm:module/2" else 1), expected, path)

    COMMANDS = [["on", "1"], ["off", "all"], ["pulse", "2", "1s"], ["read", "1"], ["status"],
                ["version"], ["serial"]]
    # further modules beside VM-0001, and what the refusal names
    SETUPS = [
        ("two", TWO, ("'VM-0001'", "'VM-0002'")),
        ("three", TWO + (ADD("VM-0003"),), ("3 relay modules", "'VM-0003'")),
        # one that does not answer is still one that could be switched
        ("one silent", TWO + (AT("VM-0002", "fault", "silent"),),
         ("'VM-0001'", "vm:module/2: the module did not answer in time")),
    ]

    def test_several_modules_and_no_choice_touch_nothing(self):
        for name, steps, fragments in self.SETUPS:
            for args in self.COMMANDS:
                with self.subTest(setup=name, args=args):
                    m = self.module(steps + (AT("VM-0001", "set", "relay2", 1),
                                             AT("VM-0002", "set", "relay2", 1)))
                    rc, out, err = m.purlane(*args)
                    self.assertEqual((rc, out), (2, ""))
                    self.assertOneErrorLine(err, "--serial", *fragments)
                    self.assertEqual(m.relays(1), ("0", "1"))
                    self.assertEqual(m.relays(2), ("0", "1"))


class Listing(ToolTest):
    # module setup, arguments, exit status, stdout (kind and relay count
    # after the columns scripts knew first)
    CASES = [
        ((), ["list"], 0, "VM-0001\t1\tvm:module\tidentified\tpurlane\t2\n"),
        (TWO + (AT("VM-0002", "set", "version", 7), AT("VM-0002", "set", "serial", "SN 2\\x")),
         ["list"], 0, "VM-0001\t1\tvm:module\tidentified\tpurlane\t2\nSN 2\\\\x\t7\tvm:module/2\tidentified\tpurlane\t2\n"),
        # a module that cannot be asked is listed with the reason
        (TWO + (AT("VM-0001", "fault", "bad-signature"), AT("VM-0002", "fault", "exclusive")),
         ["list"], 0,
         "-\t-\tvm:module\tthe device did not identify itself as the module\tpurlane\t2\n"
         "-\t-\tvm:module/2\tthe module is busy with another program\tpurlane\t2\n"),
        ((UNPLUG,), ["list"], 0, ""),
        (TWO + (AT("VM-0001", "unplug"), AT("VM-0002", "unplug")), ["list"], 0, ""),
        (TWO + (AT("VM-0001", "unplug"),), ["list"], 0, "VM-0002\t1\tvm:module/2\tidentified\tpurlane\t2\n"),
        # --serial and --path keep the matching ones
        (TWO, ["--serial", "VM-0002", "list"], 0, "VM-0002\t1\tvm:module/2\tidentified\tpurlane\t2\n"),
        (TWO, ["--path", "vm:module", "list"], 0, "VM-0001\t1\tvm:module\tidentified\tpurlane\t2\n"),
        (TWO, ["--serial", "VM-0003", "list"], 1, ""),
        # the same serial number twice: both listed, also when asked for
        (DUPLICATE, ["list"], 0,
         "VM-0001\t1\tvm:module\tidentified\tpurlane\t2\nVM-0001\t1\tvm:module/2\tidentified\tpurlane\t2\n"),
        (DUPLICATE, ["--serial", "VM-0001", "list"], 0,
         "VM-0001\t1\tvm:module\tidentified\tpurlane\t2\nVM-0001\t1\tvm:module/2\tidentified\tpurlane\t2\n"),
    ]

    def test_one_line_per_module(self):
        for steps, args, status, expected in self.CASES:
            with self.subTest(args=args, steps=steps):
                rc, out, err = self.module(steps).purlane(*args)
                self.assertEqual((rc, out), (status, expected), err)
                if status:
                    self.assertOneErrorLine(err, "VM-0003")
                elif not expected:  # said on stderr only: stdout stays empty for scripts
                    self.assertOneErrorLine(err, "no relay module found", "plugged in")
                else:
                    self.assertEqual(err, "")


class Reasons(ToolTest):
    """Every error line names the reason the library gave."""

    # module setup, arguments, fragments of the error line, JSON error
    CASES = [
        ((FAULT("silent"),), ["read", "1"], ("did not identify itself", "did not answer in time"),
         "no-answer"),
        ((FAULT("bad-signature"),), ["on", "1"],
         ("did not identify itself", "did not identify itself as the module"), "no-answer"),
        ((FAULT("exclusive"),), ["status"], ("busy with another program", "retry"), "busy"),
        ((FAULT("deny"),), ["on", "2"], ("no permission", "vm:module (permission denied)"),
         "permission"),
        ((FAULT("fail-open-write"),), ["version"], ("input/output error", "cable"), "io"),
        (TWO + (AT("VM-0002", "fault", "deny"),), ["--serial", "VM-0002", "on", "1"],
         ("no permission", "vm:module/2 (permission denied)"), "permission"),
    ]

    def test_error_lines_name_the_reason(self):
        for steps, args, fragments, kind in self.CASES:
            with self.subTest(args=args, steps=steps):
                if kind == "permission" and not OPTS.runner:  # Linux: the rule to install
                    fragments += ("udev rule", "70-purlane.rules")
                m = self.module(steps)
                rc, out, err = m.purlane(*args)
                self.assertEqual((rc, out), (1, ""))
                self.assertOneErrorLine(err, *fragments)
                rc, out, err = m.purlane("--json", *args)
                self.assertEqual((rc, json.loads(out)["error"]), (1, kind))

    # udev rule files in two folders (None: no file, "": empty, "null": a
    # link to /dev/null), what the permission error line says
    NOT_INSTALLED = ("the udev rule that gives access to it is not installed", "70-purlane.rules",
                     "plug the module in again")
    INSTALLED = ("the udev rule {}/70-purlane.rules gives access", "group 'purlane'",
                 "log out and in again", "usermod -aG purlane")
    RULES = [
        ((None, None), NOT_INSTALLED, None),
        ((None, "rule"), INSTALLED, 1),
        (("rule", "rule"), INSTALLED, 0),
        # the first folder decides: masked there, it is not in force
        (("null", "rule"), NOT_INSTALLED, None),
        (("", "rule"), NOT_INSTALLED, None),
    ]

    def test_permission_advice_fits_the_udev_rule(self):
        if OPTS.runner:
            self.skipTest("udev rules are Linux's")
        for files, fragments, where in self.RULES:
            with self.subTest(files=files):
                m = self.module((FAULT("deny"),))
                folders = [os.path.join(os.path.dirname(m.path), d) for d in ("etc", "lib")]
                for folder, content in zip(folders, files):
                    os.mkdir(folder)
                    rule = os.path.join(folder, "70-purlane.rules")
                    if content == "null":
                        os.symlink(os.devnull, rule)
                    elif content is not None:
                        with open(rule, "w") as f:
                            f.write('SUBSYSTEM=="hidraw"\n' if content else "")
                m.rules = ":".join(folders)
                rc, out, err = m.purlane("on", "1")
                self.assertEqual((rc, out), (1, ""))
                self.assertOneErrorLine(err, "no permission", *(
                    f.format(folders[where]) if where is not None else f for f in fragments))

    def test_module_held_by_another_program_is_busy(self):
        m = self.module(TWO)
        holder = m.start("--serial", "VM-0002", "hold", "8", vm=True)
        self.addCleanup(holder.communicate)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        started = time.monotonic()
        rc, out, err = m.purlane("--serial", "VM-0002", "on", "1")
        self.assertEqual((rc, out), (1, ""))
        self.assertOneErrorLine(err, "a module that may be the relay module with the serial number "
                                "'VM-0002' could not be asked: the module is busy with another program; "
                                "retry when that program is done with it")
        # the library's bound on the wait, not the holder's 8 seconds
        self.assertLess(time.monotonic() - started, 7)
        # the other module is not held
        self.assertEqual(m.purlane("--serial", "VM-0001", "on", "1"), (0, "relay 1: on\n", ""))
        self.assertEqual(m.relays(2), ("0", "0"))


class Kinds(ToolTest):
    """Boards of every kind and relay count: listing, reading and switching
    every relay, refusing relays a board does not have, and choosing one
    board among several kinds by its serial number."""

    @classmethod
    def setUpClass(cls):
        # The virtual module simulates the HID relay boards only where it
        # knows the kind.
        with tempfile.TemporaryDirectory() as folder:
            p = subprocess.run(OPTS.runner + [OPTS.vm, "--file", os.path.join(folder, "m.txt"),
                                              "add", "ABCDE", "hid-relay", "4"],
                               cwd=folder, capture_output=True, env=dict(os.environ, WINEDEBUG="-all"))
        if p.returncode != 0:
            raise unittest.SkipTest("the virtual module has no hid-relay boards")

    # kind, relay count, serial number, path, state file steps: the board
    # alone (the file's first module unplugged), its last relay on
    BOARDS = [("purlane", 2, "VM-0001", "vm:module", ())] + [
        ("hid-relay", n, "HR0%d1" % n, "vm:module/2",
         (BOARD("HR0%d1" % n, "hid-relay", n), AT("VM-0001", "unplug"))) for n in (1, 2, 4, 8)]

    def board(self, kind, relays, serial, steps):
        return self.module(steps + (AT(serial, "set", "relay%d" % relays, 1),))

    def states(self, m, relays, id):
        state = m.state(id)
        return [state["relay%d" % r] for r in range(1, relays + 1)]

    def test_list_and_status_show_every_relay(self):
        for kind, relays, serial, path, steps in self.BOARDS:
            with self.subTest(kind=kind, relays=relays):
                m = self.board(kind, relays, serial, steps)
                version = "1" if kind == "purlane" else "-"
                self.assertEqual(m.purlane("list"), (0, "%s\t%s\t%s\tidentified\t%s\t%d\n" % (
                    serial, version, path, kind, relays), ""))
                rc, out, err = m.purlane("--json", "list")
                self.assertEqual((rc, json.loads(out)["modules"]), (0, [{
                    "serial": serial, "version": 1 if kind == "purlane" else None, "path": path,
                    "identified": True, "status": "ok", "kind": kind, "relays": relays}]), err)
                states = ["off"] * (relays - 1) + ["on"]
                self.assertEqual(m.purlane("status"), (0, "version: %s\nserial: %s\n" % (
                    "1" if kind == "purlane" else "none", serial) + "".join(
                    "relay %d: %s\n" % (r, state) for r, state in enumerate(states, 1)), ""))
                rc, out, err = m.purlane("--json", "status")
                expected = {"command": "status", "version": 1 if kind == "purlane" else None,
                            "serial": serial}
                expected.update(("relay%d" % r, state) for r, state in enumerate(states, 1))
                self.assertEqual((rc, json.loads(out)), (0, dict(expected, ok=True)), err)

    def test_all_and_each_relay_switch(self):
        for kind, relays, serial, path, steps in self.BOARDS:
            id = 1 if kind == "purlane" else 2
            with self.subTest(kind=kind, relays=relays):
                m = self.board(kind, relays, serial, steps)
                self.assertEqual(m.purlane("on", "all"), (0, "".join(
                    "relay %d: on\n" % r for r in range(1, relays + 1)), ""))
                self.assertEqual(self.states(m, relays, id), ["1"] * relays)
                self.assertEqual(m.purlane("--json", "off", "all"), (0, json.dumps(dict(
                    [("command", "off")] + [("relay%d" % r, "off") for r in range(1, relays + 1)] +
                    [("ok", True)]), separators=(",", ":")) + "\n", ""))
                self.assertEqual(self.states(m, relays, id), ["0"] * relays)
                # the highest relay alone, on and read back
                self.assertEqual(m.purlane("on", str(relays)), (0, "relay %d: on\n" % relays, ""))
                self.assertEqual(m.purlane("read", str(relays)), (0, "on\n", ""))
                self.assertEqual(self.states(m, relays, id), ["0"] * (relays - 1) + ["1"])

    def test_out_of_range_relays(self):
        for kind, relays, serial, path, steps in self.BOARDS:
            if relays == 8:
                continue  # 9 is no relay of any board: a usage error before any board is asked
            id = 1 if kind == "purlane" else 2
            for args in (["on", str(relays + 1)], ["read", str(relays + 1)],
                         ["pulse", str(relays + 1), "1s"], ["off", "8"]):
                with self.subTest(kind=kind, relays=relays, args=args):
                    m = self.board(kind, relays, serial, steps)
                    rc, out, err = m.purlane(*args)
                    self.assertEqual((rc, out), (2, ""))
                    self.assertOneErrorLine(err, "this %s board has %d relay" % (kind, relays),
                                            "relay must be %s" % ("1" if relays == 1 else "1 to %d" % relays),
                                            "not '%s'" % args[1], "purlane --help")
                    self.assertEqual(self.states(m, relays, id), ["0"] * (relays - 1) + ["1"])
                    rc, out, err = m.purlane("--json", *args)
                    self.assertEqual((rc, json.loads(out)["error"]), (2, "usage"))

    # a module and two HID relay boards, one of them with a serial number
    # that contains a space
    MIXED = (BOARD("ABCDE", "hid-relay", 4), BOARD("HR 02", "hid-relay", 8))
    # arguments, exit status, stdout, fragments of the error line (None: no
    # error), relays 1-4 of the module, of ABCDE and of "HR 02" afterwards
    OFF = ["0"] * 4
    MIXED_CASES = [
        (["--serial", "ABCDE", "on", "3"], 0, "relay 3: on\n", None,
         [["0", "0"], ["0", "0", "1", "0"], OFF]),
        (["--serial", "HR 02", "on", "all"], 0, "".join("relay %d: on\n" % r for r in range(1, 9)), None,
         [["0", "0"], OFF, ["1"] * 4]),
        (["--path", "vm:module/2", "on", "4"], 0, "relay 4: on\n", None,
         [["0", "0"], ["0", "0", "0", "1"], OFF]),
        (["--serial", "VM-0001", "on", "3"], 2, "", ("this purlane board has 2 relays",),
         [["0", "0"], OFF, OFF]),
        (["--serial", "ABCDE", "list"], 0, "ABCDE\t-\tvm:module/2\tidentified\thid-relay\t4\n", None,
         [["0", "0"], OFF, OFF]),
        (["on", "1"], 2, "", ("3 relay modules", "'VM-0001'", "'ABCDE'", "'HR 02'", "--serial"),
         [["0", "0"], OFF, OFF]),
        (["--serial", "ABCDF", "on", "1"], 1, "", ("'ABCDF'", "'VM-0001'", "'ABCDE'"),
         [["0", "0"], OFF, OFF]),
    ]

    def test_mixed_machine_chooses_by_serial(self):
        for args, status, expected, fragments, relays in self.MIXED_CASES:
            with self.subTest(args=args):
                m = self.module(self.MIXED)
                self.assertRun(m, args, status, expected, fragments)
                self.assertEqual([self.states(m, len(r), id) for id, r in enumerate(relays, 1)], relays)

    def test_version_of_a_board_without_one(self):
        m = self.module(self.MIXED)
        rc, out, err = m.purlane("--serial", "ABCDE", "version")
        self.assertEqual((rc, out), (1, ""))
        self.assertOneErrorLine(err, "this hid-relay board has no firmware version")
        rc, out, err = m.purlane("--json", "--serial", "ABCDE", "version")
        obj = json.loads(out)
        self.assertEqual((rc, obj["ok"], obj["error"]), (1, False, "not-supported"))
        # the module beside it still reports its own
        self.assertEqual(m.purlane("--serial", "VM-0001", "version"), (0, "1\n", ""))

    # board faults: the command, what the error line says, the JSON error.
    # A board that does not answer its status report cannot be opened: that
    # report also identifies it.
    FAULTS = [
        ("silent", ["on", "all"], ("did not identify itself", "did not answer in time"), "no-answer"),
        ("fail-read", ["status"], ("could not be opened", "input/output error"), "io"),
        ("fail-write", ["off", "all"], ("relay 1 was not switched off", "input/output error",
                                        "retry"), "command-failed"),
        ("fail-write", ["on", "3"], ("relay 3 was not switched on", "input/output error"),
         "command-failed"),
    ]

    def test_board_faults_fail_the_command(self):
        for fault, args, fragments, kind in self.FAULTS:
            with self.subTest(fault=fault, args=args):
                m = self.module(self.MIXED + (AT("ABCDE", "set", "relay2", 1), AT("ABCDE", "fault", fault)))
                rc, out, err = m.purlane("--path", "vm:module/2", *args)
                self.assertEqual(rc, 1, out)
                self.assertOneErrorLine(err, *fragments)
                rc, out, err = m.purlane("--json", "--path", "vm:module/2", *args)
                self.assertEqual((rc, json.loads(out)["error"]), (1, kind))
                self.assertEqual(self.states(m, 4, 2), ["0", "1", "0", "0"])

    def test_completion_offers_the_chosen_boards_relays(self):
        if not OPTS.completion:
            self.skipTest("no --completion given")
        m = self.module(self.MIXED)
        script = ('source "$1"; COMP_LINE=$2; COMP_POINT=${#2}; COMP_WORDS=("${@:3}");'
                  'COMP_CWORD=$(($# - 3)); _purlane; printf "%s\\n" "${COMPREPLY[@]}"')
        for line, expected in [
                ("purlane --serial ABCDE on ", ["1", "2", "3", "4", "all"]),
                ("purlane --path vm:module read ", ["1", "2"]),
                ("purlane off ", [str(r) for r in range(1, 9)] + ["all"])]:
            with self.subTest(line=line):
                line = OPTS.tool + line[len("purlane"):]
                words = re.findall(r"[:=]|[^\s:=]+", line) + ([""] if line.endswith(" ") else [])
                p = subprocess.run(["bash", "-c", script, "bash", OPTS.completion, line] + words,
                                   env=m.env(), capture_output=True, text=True, timeout=60)
                self.assertEqual((p.stderr, sorted(w for w in p.stdout.split("\n") if w)),
                                 ("", sorted(expected)))


class Pulse(ToolTest):
    def read_line(self, p):
        line = p.stdout.readline()
        if not line.endswith("\n"):
            self.fail("no line, stderr: %r" % p.stderr.read())
        return line

    # arguments after "pulse", relays seen while on, the duration in seconds
    CASES = [
        (["1", "1500ms"], ("1", "0"), 1.5),
        (["all", "2s"], ("1", "1"), 2.0),
    ]

    def test_on_for_its_time_then_off(self):
        for args, on, seconds in self.CASES:
            with self.subTest(args=args):
                m = self.module()
                started = time.monotonic()
                p = m.start("pulse", *args)
                lines = [self.read_line(p) for _ in range(2 if args[0] == "all" else 1)]
                self.assertEqual(m.relays(), on)
                out, err = p.communicate(timeout=60)
                elapsed = time.monotonic() - started
                relays = [r for r in ("1", "2") if args[0] in (r, "all")]
                self.assertEqual((p.returncode, "".join(lines) + out, err),
                                 (0, "".join("relay %s: on\n" % r for r in relays) +
                                  "".join("relay %s: off\n" % r for r in relays), ""))
                self.assertGreaterEqual(elapsed, seconds)
                self.assertEqual(m.relays(), ("0", "0"))

    def test_stop_signal_switches_off_before_the_end(self):
        if OPTS.runner:
            self.skipTest("POSIX signals do not reach a Windows program under Wine")
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                m = self.module()
                started = time.monotonic()
                p = m.start("pulse", "all", "60s")
                self.assertEqual([self.read_line(p) for _ in range(2)],
                                 ["relay 1: on\n", "relay 2: on\n"])
                p.send_signal(sig)
                out, err = p.communicate(timeout=20)
                # off, then ended by the signal itself, as a shell expects
                self.assertEqual((p.returncode, out), (-sig, "relay 1: off\nrelay 2: off\n"))
                self.assertOneErrorLine(err, name, "off again")
                self.assertLess(time.monotonic() - started, 20)
                self.assertEqual(m.relays(), ("0", "0"))

    def test_module_unplugged_during_the_pulse(self):
        m = self.module()
        p = m.start("pulse", "1", "3s")
        self.assertEqual(self.read_line(p), "relay 1: on\n")
        m.setup((UNPLUG,))
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out), (1, "relay 1: unknown\n"))
        self.assertOneErrorLine(err, "relay 1 was not switched off", "the module was unplugged",
                                "plug the module in again")


class Completion(ToolTest):
    # the line up to the cursor, what bash is offered
    COMMANDS = ["list", "off", "on", "pulse", "read", "serial", "status", "version"]
    CASES = [
        ("purlane ", COMMANDS),
        ("purlane o", ["off", "on"]),
        ("purlane --", ["--help", "--json", "--path", "--serial", "--version"]),
        ("purlane on 1 --", ["--help", "--json", "--version"]),
        ("purlane off ", ["1", "2", "all"]),
        ("purlane read ", ["1", "2"]),
        ("purlane pulse all ", ["1s", "2s", "500ms", "5s", "1m"]),
        ("purlane pulse 2 1s ", []),
        # serial numbers and paths of the modules present; bash breaks its
        # words at ':' and '=' too, and is offered what follows its own
        ("purlane --serial ", ["SN\\ 2", "VM-0001"]),
        ("purlane --serial V", ["VM-0001"]),
        ("purlane --serial=S", ["SN\\ 2"]),
        ("purlane --path ", ["vm:module", "vm:module/2", "vm:module/3"]),
        ("purlane --path vm:module/", ["module/2", "module/3"]),
        ("purlane --serial VM-0001 r", ["read"]),
        ("purlane --path vm:module/2 pulse ", ["1", "2", "all"]),
    ]

    def test_completions(self):
        if not OPTS.completion:
            self.skipTest("no --completion given")
        m = self.module(TWO + (AT("VM-0002", "set", "serial", "SN 2"), ADD("VM-0003"),
                               AT("VM-0003", "fault", "silent")))
        script = ('source "$1"; COMP_LINE=$2; COMP_POINT=${#2}; COMP_WORDS=("${@:3}");'
                  'COMP_CWORD=$(($# - 3)); _purlane; printf "%s\\n" "${COMPREPLY[@]}"')
        for line, expected in self.CASES:
            with self.subTest(line=line):
                line = OPTS.tool + line[len("purlane"):]
                # the words as bash splits them
                words = re.findall(r"[:=]|[^\s:=]+", line) + ([""] if line.endswith(" ") else [])
                p = subprocess.run(["bash", "-c", script, "bash", OPTS.completion, line] + words,
                                   env=m.env(), capture_output=True, text=True, timeout=60)
                self.assertEqual(p.stderr, "")
                self.assertEqual(sorted(w for w in p.stdout.split("\n") if w), sorted(expected))


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--vm", required=True)
    parser.add_argument("--virtual-dir", required=True)
    parser.add_argument("--completion", help="the bash completion file (its tests are skipped without)")
    parser.add_argument("--project-version", required=True, help="what --version names")
    parser.add_argument("--runner", nargs="+", default=[],
                        help="the command that runs the Windows programs (Wine), last")
    OPTS, rest = parser.parse_known_args()
    keeper = None
    if OPTS.runner:
        # The Wine server ends with its last program and starting it again
        # costs seconds per run: one program kept waiting keeps it up.
        folder = tempfile.TemporaryDirectory()
        env = dict(os.environ, WINEDEBUG="-all")
        keeper = subprocess.Popen(OPTS.runner + [OPTS.vm, "--file", "keep.txt", "hold", "86400"],
                                  cwd=folder.name, env=env, stdout=subprocess.PIPE, text=True)
        keeper.stdout.readline()  # "held": the server is up
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        if keeper:
            keeper.kill()
            keeper.wait()


if __name__ == "__main__":
    main()
