#!/usr/bin/env python3
"""purlane-vm as scripts drive it: several modules in one state file, one
addressed by serial number or number, the first one without either (as every
script written for one module does), and the exchange lock held on request.

  purlane_vm_test.py --vm PURLANE_VM [--runner COMMAND...]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import unittest

OPTS = None


class StateFile:
    def __init__(self, test):
        folder = tempfile.TemporaryDirectory()
        test.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.path = os.path.join(folder.name, "modules.txt")

    def argv(self, *args):
        return OPTS.runner + [OPTS.vm, "--file", self.path] + [str(a) for a in args]

    def vm(self, *args):
        p = subprocess.run(self.argv(*args), cwd=self.folder, capture_output=True, timeout=120)
        norm = lambda b: b.decode("latin-1").replace("\r\n", "\n")
        return p.returncode, norm(p.stdout), norm(p.stderr)

    def ok(self, *args):
        rc, out, err = self.vm(*args)
        assert rc == 0, "purlane-vm %s: %d %s" % (args, rc, err)
        return out

    def modules(self):
        """show, as one dict per module."""
        modules = [{}]
        for line in self.ok("show").splitlines()[1:]:
            if line == "[module]":
                modules.append({})
            elif "=" in line:
                key, value = line.split("=", 1)
                modules[-1][key] = value
        return modules


class SeveralModules(unittest.TestCase):
    def test_add_address_and_remove(self):
        s = StateFile(self)
        self.assertEqual(s.ok("add", "SN-B"), "vm:module/2\n")
        self.assertEqual(s.ok("add", "SN-C"), "vm:module/3\n")
        s.ok("--serial", "SN-B", "set", "version", 9)
        s.ok("--id", 3, "unplug")
        s.ok("set", "relay1", 1)  # no choice: the first module, as before
        self.assertEqual([(m["serial"], m["path"], m["version"], m["plugged"], m["relay1"])
                          for m in s.modules()],
                         [("VM-0001", "vm:module", "1", "1", "1"),
                          ("SN-B", "vm:module/2", "9", "1", "0"),
                          ("SN-C", "vm:module/3", "1", "0", "0")])
        # a module's path stays when another goes; a new one gets a new number
        s.ok("--serial", "SN-B", "remove")
        self.assertEqual(s.ok("add", "SN-D"), "vm:module/4\n")
        self.assertEqual([(m["serial"], m["path"]) for m in s.modules()],
                         [("VM-0001", "vm:module"), ("SN-C", "vm:module/3"), ("SN-D", "vm:module/4")])
        self.assertEqual(s.ok("--serial", "SN-C", "show").splitlines()[1:3], ["plugged=0", "relay1=0"])
        # plugging in anew is a new device; reset brings back the default serial of its number
        s.ok("--id", 3, "plug")
        s.ok("--id", 3, "reset")
        c = s.modules()[1]
        self.assertEqual((c["serial"], c["generation"], c["plugged"]), ("VM-0003", "2", "1"))

    def test_errors(self):
        s = StateFile(self)
        s.ok("add", "SN-B")
        s.ok("add", "SN-B")
        before = s.modules()
        # arguments, exit status, a fragment of the message
        cases = [
            (["--serial", "NOPE", "unplug"], 1, "no module with the serial number NOPE"),
            (["--serial", "SN-B", "unplug"], 1, "several modules carry"),
            (["--id", "7", "show"], 1, "no module numbered 7"),
            (["add", "X" * 63], 2, "bad serial number"),
            (["--serial", "SN-B", "add", "Y"], 2, "usage"),
            (["--id", "x", "show"], 2, "usage"),
            (["--serial", "VM-0001", "--id", "1", "show"], 2, "usage"),
            (["set", "version", "256"], 2, "bad value"),
            (["fault", "nonsense"], 2, "usage"),
            (["hold", "-1"], 2, "usage"),
            (["frobnicate"], 2, "usage"),
            (["--serial"], 2, "usage"),
        ]
        for args, status, fragment in cases:
            with self.subTest(args=args):
                rc, out, err = s.vm(*args)
                self.assertEqual((rc, out), (status, ""))
                self.assertIn(fragment, err)
        self.assertEqual(s.modules(), before, "a failed command changes nothing")
        s.ok("--id", 2, "remove")
        s.ok("--id", 3, "remove")
        rc, out, err = s.vm("remove")
        self.assertEqual(rc, 1)
        self.assertIn("last module", err)

    def test_old_file_and_help(self):
        s = StateFile(self)
        with open(s.path, "w") as f:
            f.write("plugged=1\nversion=7\nserial=OLD\n")
        s.ok("set", "relay2", 1)
        with open(s.path) as f:
            text = f.read()
        self.assertNotIn("[module]", text)
        self.assertIn("serial=OLD\n", text)
        self.assertIn("relay2=1\n", text)
        rc, out, err = s.vm("--help")
        self.assertEqual((rc, err), (0, ""))
        for command in ("show", "add SERIAL", "remove", "hold SECONDS", "--serial", "--id", "deny", "exclusive"):
            self.assertIn(command, out)


class HidRelayBoards(unittest.TestCase):
    def test_add_set_show(self):
        s = StateFile(self)
        self.assertEqual(s.ok("add", "ABCDE", "hid-relay", 4), "vm:module/2\n")
        self.assertEqual(s.ok("add", "XYZ", "hid-relay"), "vm:module/3\n")
        self.assertEqual(s.ok("add", "SN-P", "purlane"), "vm:module/4\n")
        s.ok("--serial", "ABCDE", "set", "relay4", 1)
        s.ok("--serial", "XYZ", "set", "relay8", 1)
        s.ok("--serial", "XYZ", "set", "product", "USBRelay2")
        m = s.modules()
        self.assertEqual([(x["kind"], x["relays"], x.get("product")) for x in m],
                         [("purlane", "2", None), ("hid-relay", "4", "USBRelay4"),
                          ("hid-relay", "8", "USBRelay2"), ("purlane", "2", None)])
        self.assertEqual([m[1]["relay%d" % n] for n in range(1, 5)], ["0", "0", "0", "1"])
        self.assertNotIn("relay5", m[1], "a board shows the relays it has")
        self.assertEqual(m[2]["relay8"], "1")
        # reset: out of the box, still a board of 4 relays, with its kind's serial number
        s.ok("--serial", "ABCDE", "reset")
        b = s.modules()[1]
        self.assertEqual((b["kind"], b["relays"], b["serial"], b["relay4"]), ("hid-relay", "4", "HR002", "0"))

    def test_errors(self):
        s = StateFile(self)
        s.ok("add", "ABCDE", "hid-relay", 2)
        before = s.modules()
        cases = [
            (["add", "ABCDEF", "hid-relay"], 2, "bad serial number"),
            (["add", "ABC", "hid-relay", 3], 2, "no 3 relays"),
            (["add", "ABC", "hid-relay", 0], 2, "usage"),
            (["add", "ABC", "purlane", 4], 2, "no 4 relays"),
            (["add", "ABC", "serial-board"], 2, "usage"),
            (["add", "ABC", "hid-relay", 2, 5], 2, "usage"),
            (["--serial", "ABCDE", "set", "relay3", 1], 2, "bad value"),
            (["--serial", "ABCDE", "set", "relays", 5], 2, "bad value"),
            (["--serial", "ABCDE", "set", "serial", "TOOLONG"], 2, "bad value"),
            (["set", "relay3", 1], 2, "bad value"),
            (["set", "kind", "nonsense"], 2, "bad value"),
        ]
        for args, status, fragment in cases:
            with self.subTest(args=args):
                rc, out, err = s.vm(*args)
                self.assertEqual((rc, out), (status, ""))
                self.assertIn(fragment, err)
        self.assertEqual(s.modules(), before, "a failed command changes nothing")
        rc, out, err = s.vm("--help")
        self.assertIn("add SERIAL [KIND [RELAYS]]", out)
        self.assertIn("hid-relay", out)


class Hold(unittest.TestCase):
    def start(self, s, *args):
        p = subprocess.Popen(s.argv(*args), cwd=s.folder, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.stdout.close)
        return p

    def test_a_second_holder_waits_for_the_first(self):
        s = StateFile(self)
        s.ok("add", "SN-B")
        first = self.start(s, "--serial", "SN-B", "hold", "1.5")
        self.assertEqual(first.stdout.readline().strip(), "held")
        held = time.monotonic()
        other = self.start(s, "--serial", "VM-0001", "hold", "0")
        self.assertEqual(other.stdout.readline().strip(), "held", "another module's lock is free")
        second = self.start(s, "--serial", "SN-B", "hold", "0")
        self.assertEqual(second.stdout.readline().strip(), "held")
        self.assertGreaterEqual(time.monotonic() - held, 1.4, "taken while the first still held it")
        for p in (first, other, second):
            self.assertEqual(p.wait(timeout=60), 0)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--vm", required=True)
    parser.add_argument("--runner", nargs=argparse.REMAINDER, default=[])
    OPTS, rest = parser.parse_known_args()
    OPTS.vm = os.path.abspath(OPTS.vm)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
