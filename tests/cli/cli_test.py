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
import subprocess
import sys
import tempfile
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


class Module:
    """One virtual module in a temp state file, and the tool run against it."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "module.txt")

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
            rc, out, err = self._run([OPTS.vm, "--file", self.path] + list(step), dict(os.environ))
            assert rc == 0, "purlane-vm %s: %s" % (step, err)

    def state(self):
        rc, out, err = self._run([OPTS.vm, "--file", self.path, "show"], dict(os.environ))
        assert rc == 0, err
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def purlane(self, *args):
        env = dict(os.environ)
        env["PURLANE_VIRTUAL_MODULE"] = self.path
        if OPTS.runner:
            env["WINEPATH"] = OPTS.virtual_dir
            env["WINEDEBUG"] = "-all"  # the tool's stderr is checked line by line
        else:
            env["LD_LIBRARY_PATH"] = OPTS.virtual_dir
        return self._run([OPTS.tool] + list(args), env)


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
        for command in ("status", "on 1|2|all", "off 1|2|all", "read 1|2", "version", "serial", "--json"):
            self.assertIn(command, out)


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

    USAGE = [[], ["on"], ["on", "3"], ["off", "0"], ["read", "all"], ["read"], ["status", "1"],
             ["version", "x"], ["bogus"], ["--bad"], ["on", "1", "2"], ["ON", "1"]]

    def test_usage_errors_exit_2_without_touching_the_module(self):
        for args in self.USAGE:
            with self.subTest(args=args):
                m = self.module((UNPLUG,))  # a connect would fail with 1
                rc, out, err = m.purlane(*args)
                self.assertEqual((rc, out), (2, ""))
                self.assertOneErrorLine(err, "purlane --help")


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
        ((), ["on", "9"], {"ok": False, "error": "usage"}),
        ((), ["frobnicate"], {"ok": False, "error": "usage"}),
    ]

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
                    self.assertEqual(rc, 2 if expected["error"] == "usage" else 1)
                    self.assertOneErrorLine(err)
                    self.assertEqual("purlane: %s\n" % message, err)

    def test_escapes_are_json_unicode_escapes(self):
        m = self.module((RAW(b"serial=\x01\xe9"),))
        rc, out, err = m.purlane("serial", "--json")  # the option may follow the command
        self.assertEqual(rc, 0, err)
        self.assertIn('"serial":"\\u0001\\u00e9"', out)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--vm", required=True)
    parser.add_argument("--virtual-dir", required=True)
    parser.add_argument("--completion", help="the bash completion file (its tests are skipped without)")
    parser.add_argument("--runner", nargs="+", default=[],
                        help="the command that runs the Windows programs (Wine), last")
    OPTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
