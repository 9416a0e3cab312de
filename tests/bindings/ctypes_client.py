#!/usr/bin/env python3
"""A client written with nothing but ctypes and the documented interface:
loads the virtual build of libPurlane, drives the module through the six
functions, and checks that a second process sees the relay state the first
one left in the state file.

  ctypes_client.py LIBRARY            run the tests
  ctypes_client.py LIBRARY --child    (internal) connect, read both relays,
                                      switch relay 1 on, print, disconnect
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import unittest

LIBRARY = None
RELAY_ERROR, RELAY_ON, RELAY_OFF = 0, 1, 2
SERIAL_MAX = 62


def load(path):
    lib = ctypes.CDLL(path)
    u8 = ctypes.c_ubyte
    for name, args in (("PRL_Connect", []), ("PRL_Disconnect", []), ("PRL_GetVersion", []),
                       ("PRL_GetSerialNumber", [ctypes.c_void_p]), ("PRL_ReadRele", [u8]),
                       ("PRL_WriteRele", [u8, u8])):
        f = getattr(lib, name)
        f.argtypes = args
        f.restype = u8
    return lib


def child():
    lib = load(LIBRARY)
    connected = lib.PRL_Connect()
    r1, r2 = lib.PRL_ReadRele(1), lib.PRL_ReadRele(2)
    switched = lib.PRL_WriteRele(1, 1)
    print(connected, r1, r2, switched, lib.PRL_Disconnect())


class Client(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load(LIBRARY)

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.state = os.path.join(folder.name, "module.txt")
        # the library reads the variable at every device operation
        os.environ["PURLANE_VIRTUAL_MODULE"] = self.state
        self.addCleanup(self.lib.PRL_Disconnect)

    def write_state(self, text):
        with open(self.state, "w") as f:
            f.write(text)

    def test_session_with_a_plugged_module(self):
        lib = self.lib
        self.write_state("serial=PY-123\nversion=7\n")
        self.assertEqual(lib.PRL_Connect(), 1)
        self.assertEqual(lib.PRL_GetVersion(), 7)

        # the library writes exactly the bytes it counts and nothing after them
        serial = ctypes.create_string_buffer(SERIAL_MAX + 1)
        ctypes.memset(serial, 0xAA, SERIAL_MAX)
        self.assertEqual(lib.PRL_GetSerialNumber(serial), 6)
        self.assertEqual(serial.raw[:6], b"PY-123")
        self.assertEqual(serial.raw[6:], b"\xaa" * (SERIAL_MAX - 6) + b"\x00")

        self.assertEqual(lib.PRL_ReadRele(1), RELAY_OFF)
        self.assertEqual(lib.PRL_WriteRele(2, 1), 1)
        self.assertEqual(lib.PRL_ReadRele(2), RELAY_ON)
        self.assertEqual(lib.PRL_ReadRele(1), RELAY_OFF)
        self.assertEqual(lib.PRL_WriteRele(2, 0), 1)
        self.assertEqual(lib.PRL_ReadRele(2), RELAY_OFF)
        self.assertEqual(lib.PRL_Disconnect(), 1)
        self.assertEqual(lib.PRL_Disconnect(), 0)
        # disconnected: commands fail without a connection
        self.assertEqual(lib.PRL_ReadRele(1), RELAY_ERROR)

    def test_arguments_out_of_range_return_0(self):
        lib = self.lib
        self.assertEqual(lib.PRL_Connect(), 1)
        for relay, state in ((0, 1), (3, 1), (255, 0), (1, 2), (2, 255)):
            with self.subTest(relay=relay, state=state):
                self.assertEqual(lib.PRL_WriteRele(relay, state), 0)
        for relay in (0, 3, 255):
            with self.subTest(relay=relay):
                self.assertEqual(lib.PRL_ReadRele(relay), RELAY_ERROR)
        self.assertEqual(lib.PRL_GetSerialNumber(None), 0)
        self.assertEqual(lib.PRL_ReadRele(1), RELAY_OFF)  # still connected and working

    def test_no_usable_module(self):
        # state file; then what PRL_GetVersion and PRL_Disconnect return after
        # the failed PRL_Connect. An unplugged module leaves nothing open. One
        # that does not identify itself leaves both channels open: commands
        # still reach it (a silent one gives no answer) and PRL_Disconnect
        # closes them.
        for text, version, disconnect in (("plugged=0\n", 0, 0),
                                          ("fault=silent\nversion=5\n", 0, 1),
                                          ("fault=bad-signature\nversion=5\n", 5, 1)):
            with self.subTest(state=text):
                self.write_state(text)
                self.assertEqual(self.lib.PRL_Connect(), 0)
                self.assertEqual(self.lib.PRL_GetVersion(), version)
                self.assertEqual(self.lib.PRL_Disconnect(), disconnect)
                self.assertEqual(self.lib.PRL_Disconnect(), 0)
                self.assertEqual(self.lib.PRL_GetVersion(), 0)

    def test_second_process_sees_the_state(self):
        lib = self.lib
        self.assertEqual(lib.PRL_Connect(), 1)
        self.assertEqual(lib.PRL_WriteRele(2, 1), 1)
        self.assertEqual(lib.PRL_Disconnect(), 1)

        out = subprocess.run([sys.executable, __file__, LIBRARY, "--child"], check=True,
                             capture_output=True, text=True, timeout=60).stdout
        # connected, relay 1 off, relay 2 on, relay 1 switched, disconnected
        self.assertEqual(out.split(), ["1", str(RELAY_OFF), str(RELAY_ON), "1", "1"])

        # and this process sees what the child switched
        self.assertEqual(lib.PRL_Connect(), 1)
        self.assertEqual(lib.PRL_ReadRele(1), RELAY_ON)
        self.assertEqual(lib.PRL_ReadRele(2), RELAY_ON)


if __name__ == "__main__":
    LIBRARY = sys.argv[1]
    if sys.argv[2:] == ["--child"]:
        child()
    else:
        unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
