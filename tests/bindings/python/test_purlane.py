"""The Python package purlane against two virtual modules.

Environment (set by CTest): PURLANE_LIBRARY, the virtual build of
libPurlane; PURLANE_VM, the purlane-vm tool; PURLANE_VIRTUAL_DIR, the
folder of that library; PURLANE_TEST_ABI_DUMP, a program printing the C
header's layout. Each test gets its own state file.
"""
import ctypes
import json
import os
import pickle
import signal
import subprocess
import sys
import threading
import time

import pytest

import purlane
from purlane import _native

VM = os.environ.get("PURLANE_VM")

pytestmark = pytest.mark.skipif(not os.environ.get("PURLANE_LIBRARY") or not VM,
                                reason="PURLANE_LIBRARY and PURLANE_VM name the virtual build")

# Two modules; the keys before the first "[module]" line are module 1's.
TWO_MODULES = "serial=PY-A\nversion=7\n[module]\nserial=PY-B\nversion=9\n"
PATH_A, PATH_B = "vm:module", "vm:module/2"


@pytest.fixture
def state(tmp_path, monkeypatch):
    """A state file with the two modules; the library reads the variable at
    every device operation."""
    path = tmp_path / "modules.txt"
    path.write_bytes(TWO_MODULES.encode())
    monkeypatch.setenv("PURLANE_VIRTUAL_MODULE", str(path))
    return path


def vm(*args):
    """Change the modules as another program would, through purlane-vm."""
    subprocess.run([VM, *args], check=True, capture_output=True, timeout=30)


def relay_seen_by_another_handle(serial, relay):
    with purlane.open(serial=serial) as other:
        return other.relay(relay).is_on


def test_list_modules_reports_each_module(state):
    modules = purlane.list_modules()
    assert [(m.path, m.serial, m.serial_bytes, m.version, m.identified, m.status, m.ok, m.kind, m.relays)
            for m in modules] == [(PATH_A, "PY-A", b"PY-A", 7, True, 0, True, "purlane", 2),
                                  (PATH_B, "PY-B", b"PY-B", 9, True, 0, True, "purlane", 2)]
    assert modules[0].reason == purlane.strerror(0)
    assert modules[0].error is None


@pytest.mark.parametrize("fault, status, identified", [
    ("deny", purlane.PermissionDenied, False),
    ("exclusive", purlane.Busy, False),
    ("bad-signature", purlane.NotIdentified, False),
    ("silent", purlane.Timeout, False),
])
def test_list_modules_gives_the_reason_a_module_could_not_be_asked(state, fault, status, identified):
    vm("--serial", "PY-B", "fault", fault)
    a, b = purlane.list_modules()
    assert (a.serial, a.ok) == ("PY-A", True)
    assert (b.path, b.status, b.identified, b.ok) == (PATH_B, status.code, identified, False)
    assert b.reason == purlane.strerror(status.code)
    assert type(b.error) is status


def test_serial_bytes_and_text(tmp_path, monkeypatch):
    # a serial number that is not ASCII: text is its UTF-8 reading, bytes
    # are exact, and either opens the module
    path = tmp_path / "modules.txt"
    path.write_bytes(b"serial=PY-A\n[module]\nserial=\xc3\xa9t\xc3\xa9-2\n")
    monkeypatch.setenv("PURLANE_VIRTUAL_MODULE", str(path))
    info = purlane.list_modules()[1]
    assert (info.serial, info.serial_bytes) == ("\u00e9t\u00e9-2", b"\xc3\xa9t\xc3\xa9-2")
    for key in (info.serial, info.serial_bytes, bytearray(info.serial_bytes)):
        with purlane.open(serial=key) as m:
            assert (m.path, m.serial, m.serial_bytes) == (PATH_B, info.serial, info.serial_bytes)


def test_open_by_serial_path_or_first(state):
    for kwargs, path, serial, version in (({"serial": "PY-B"}, PATH_B, "PY-B", 9),
                                          ({"serial": b"PY-A"}, PATH_A, "PY-A", 7),
                                          ({"path": PATH_B}, PATH_B, "PY-B", 9),
                                          ({"first": True}, PATH_A, "PY-A", 7)):
        with purlane.open(**kwargs) as m:
            assert (m.path, m.serial, m.version) == (path, serial, version), kwargs
        assert m.closed


@pytest.mark.parametrize("state_text, fragments", [
    (TWO_MODULES, ["2 relay modules are present", "'PY-A' (vm:module)", "'PY-B' (vm:module/2)"]),
    # one that does not answer is still one that could be switched
    (TWO_MODULES + "fault=silent\n",
     ["'PY-A' (vm:module)", "vm:module/2 (not asked: the module did not answer in time)"]),
    ("serial=PY-A\n[module]\nserial=PY-B\n[module]\nserial=PY-C\n", ["3 relay modules", "'PY-C'"]),
])
def test_open_without_a_choice_refuses_several_modules(state, state_text, fragments):
    state.write_text(state_text)
    with pytest.raises(purlane.SeveralModules) as info:
        purlane.open()
    e = info.value
    assert isinstance(e, purlane.Ambiguous) and e.code == purlane.Ambiguous.code
    for fragment in fragments + ["open(serial=...)", "open(path=...)", "open(first=True)"]:
        assert fragment in str(e)
    assert [m.path for m in e.modules] == [m.path for m in purlane.list_modules()]
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), str(again), again.modules) == (purlane.SeveralModules, str(e), e.modules)
    # the explicit way takes the first that identifies itself
    with purlane.open(first=True) as m:
        assert m.path == PATH_A


@pytest.mark.parametrize("state_text, path", [
    ("serial=PY-A\n", PATH_A),
    ("plugged=0\n[module]\nserial=PY-B\n", PATH_B),
])
def test_open_without_a_choice_takes_the_only_module(state, state_text, path):
    state.write_text(state_text)
    with purlane.open() as m:
        assert m.path == path


def open_outcome():
    try:
        with purlane.open() as m:
            return m.path
    except purlane.PurlaneError as e:
        return type(e), str(e)


@pytest.mark.parametrize("state_text", [
    "serial=PY-A\n", "serial=PY-A\nfault=silent\n", "serial=PY-A\nfault=deny\n", "plugged=0\n",
    TWO_MODULES,
])
def test_open_without_a_choice_is_the_same_with_a_library_lacking_open_only(
        state, state_text, monkeypatch):
    # the one-board shortcut gives what listing first gives
    state.write_text(state_text)
    shortcut = open_outcome()
    monkeypatch.setattr(_native.library(), "prl_open_only", None)
    assert open_outcome() == shortcut


# open() arguments, the error class and what its message says
ERROR_MESSAGES = [
    ({"serial": "PY-Z"}, purlane.NotFound,
     ["'PY-Z'", "present: 'PY-A' (vm:module), 'PY-B' (vm:module/2)"]),
    ({"path": "vm:module/9"}, purlane.NotFound, ["'vm:module/9'", "'PY-A' (vm:module)"]),
    ({"serial": "PY-A", "first": True}, purlane.InvalidArgument, ["first=True"]),
]


@pytest.mark.parametrize("kwargs, cls, fragments", ERROR_MESSAGES)
def test_open_errors_say_what_is_present(state, kwargs, cls, fragments):
    with pytest.raises(purlane.PurlaneError) as info:
        purlane.open(**kwargs)
    check_error(info, cls)
    for fragment in fragments:
        assert fragment in str(info.value)


def test_relays_switch_on_their_own_module(state):
    with purlane.open(serial="PY-B") as b:
        b.relay(1).on()
        assert b.relay(1).is_on
        assert not b.relay(2).is_on
        # what another handle, and another module, see
        assert relay_seen_by_another_handle("PY-B", 1)
        assert not relay_seen_by_another_handle("PY-A", 1)
        b.relay(2).set(True)
        b.relay(1).off()
        assert (b.relay(1).is_on, b.relay(2).is_on) == (False, True)
    # another process sees the state the first one left
    out = subprocess.run([sys.executable, "-c",
                          "import purlane; m = purlane.open(serial='PY-B'); "
                          "print(m.relay(1).is_on, m.relay(2).is_on)"],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    assert out.split() == ["False", "True"]


def test_closed_module_refuses_calls(state):
    m = purlane.open(serial="PY-A")
    m.close()
    m.close()  # twice is allowed
    for call in (lambda: m.version, lambda: m.serial, lambda: m.relay(1).on(),
                 lambda: m.relay(2).is_on, lambda: m.pulse(1, 0)):
        with pytest.raises(purlane.InvalidArgument, match="closed"):
            call()


@pytest.mark.parametrize("call", [lambda m: m.relay(3).on(), lambda m: m.relay(0).is_on,
                                  lambda m: m.relay(2 ** 32 + 1), lambda m: m.pulse(3, 0.1)])
def test_a_wrong_relay_is_named(state, call):
    with purlane.open(serial="PY-B") as m:
        with pytest.raises(purlane.InvalidArgument, match=r"no relay \d+: the module has relays 1 and 2"):
            call(m)


# The two-relay module beside HID relay boards of 4, 8 and 1 relays.
HID_BOARDS = ("serial=PY-A\nversion=7\n"
              "[module]\nkind=hid-relay\nrelays=4\nserial=HRAB4\n"
              "[module]\nkind=hid-relay\nrelays=8\nserial=HRAB8\n"
              "[module]\nkind=hid-relay\nrelays=1\nserial=HRAB1\n")
HID_LISTED = [("PY-A", "purlane", 2, 7, True), ("HRAB4", "hid-relay", 4, 0, True),
              ("HRAB8", "hid-relay", 8, 0, True), ("HRAB1", "hid-relay", 1, 0, True)]


def write_boards(state):
    """Writes HID_BOARDS into the state file; skips the test when the
    library does not list them as HID relay boards (a virtual module that
    does not simulate the kind)."""
    state.write_text(HID_BOARDS)
    if [m.kind for m in purlane.list_modules()] != [k for _, k, *_ in HID_LISTED]:
        pytest.skip("this virtual module does not simulate HID relay boards")


@pytest.fixture
def boards(state):
    write_boards(state)
    return state


def test_list_modules_gives_kind_and_relay_count(boards):
    assert [(m.serial, m.kind, m.relays, m.version, m.ok) for m in purlane.list_modules()] == HID_LISTED


@pytest.mark.parametrize("serial, relays, numbers", [
    ("PY-B", 2, "relays 1 and 2"), ("HRAB1", 1, "relay 1"), ("HRAB4", 4, "relays 1 to 4"),
    ("HRAB8", 8, "relays 1 to 8")])
def test_every_relay_of_a_board(state, serial, relays, numbers):
    if serial.startswith("HR"):
        write_boards(state)
    off = {n: False for n in range(1, relays + 1)}
    with purlane.open(serial=serial) as m:
        assert (m.kind, m.relays) == ("purlane" if serial == "PY-B" else "hid-relay", relays)
        assert m.get_relays() == off
        # the last relay is the highest bit of the mask
        m.relay(relays).on()
        assert m.get_relays() == {**off, relays: True}
        assert relay_seen_by_another_handle(serial, relays)
        m.set_all(True)
        with purlane.open(serial=serial) as other:
            assert other.get_relays() == {n: True for n in off}
        m.relay(1).off()
        assert m.get_relays() == {**{n: True for n in off}, 1: False}
        m.set_all(False)
        assert m.get_relays() == off
        for call in (lambda: m.relay(relays + 1).on(), lambda: m.relay(0).is_on):
            with pytest.raises(purlane.InvalidArgument, match=rf"no relay \d+: the module has {numbers}$"):
                call()


def test_a_hid_relay_board_has_no_version(boards):
    with purlane.open(serial="HRAB4") as m:
        with pytest.raises(purlane.PurlaneError) as info:
            m.version
        check_error(info, purlane.NotSupported)
        assert info.value.result_name == "not-supported"
        assert m.serial == "HRAB4"
        m.relay(4).on()
        assert m.relay(4).is_on


# A fault of the HID relay board HRAB4 while it is open, the call then made
# and the error it gives; the handle works again once the fault is gone.
HID_FAILURES = [
    (("fault", "silent"), lambda m: m.get_relays(), purlane.Timeout),
    (("fault", "silent"), lambda m: m.set_all(True), purlane.Timeout),
    (("fault", "fail-write"), lambda m: m.set_all(True), purlane.IOFailure),
    (("fault", "fail-read"), lambda m: m.get_relays(), purlane.IOFailure),
    (("unplug",), lambda m: m.get_relays(), purlane.Unplugged),
]


@pytest.mark.parametrize("change, call, cls", HID_FAILURES,
                         ids=[f"{c[2].__name__}-{i}" for i, c in enumerate(HID_FAILURES)])
def test_hid_relay_board_failures(boards, change, call, cls):
    with purlane.open(serial="HRAB4") as m:
        vm("--serial", "HRAB4", *change)
        with pytest.raises(purlane.PurlaneError) as info:
            call(m)
        check_error(info, cls)
        with purlane.open(serial="HRAB8") as other:
            other.set_all(True)
        if change[0] == "fault":
            vm("--serial", "HRAB4", "fault", "none")
            m.set_all(False)
            assert m.get_relays() == {1: False, 2: False, 3: False, 4: False}


def check_error(info, cls):
    e = info.value
    assert type(e) is cls
    assert isinstance(e, purlane.PurlaneError)
    assert e.code == cls.code
    assert str(e).startswith(purlane.strerror(cls.code))


@pytest.mark.parametrize("state_text, open_kwargs, cls", [
    (TWO_MODULES, {"serial": "PY-Z"}, purlane.NotFound),
    (TWO_MODULES, {"path": "vm:module/9"}, purlane.NotFound),
    ("serial=PY-A\n[module]\nserial=PY-A\n", {"serial": "PY-A"}, purlane.Ambiguous),
    (TWO_MODULES + "fault=deny\n", {"path": PATH_B}, purlane.PermissionDenied),
    (TWO_MODULES + "fault=exclusive\n", {"path": PATH_B}, purlane.Busy),
    (TWO_MODULES + "fault=bad-signature\n", {"path": PATH_B}, purlane.NotIdentified),
    (TWO_MODULES + "fault=silent\n", {"path": PATH_B}, purlane.Timeout),
    (TWO_MODULES, {"serial": "S" * 63}, purlane.InvalidArgument),
    (TWO_MODULES, {"serial": "PY-A", "path": PATH_A}, purlane.InvalidArgument),
    ("plugged=0\n", {}, purlane.NotFound),
])
def test_open_failures(state, state_text, open_kwargs, cls):
    state.write_text(state_text)
    with pytest.raises(purlane.PurlaneError) as info:
        purlane.open(**open_kwargs)
    check_error(info, cls)


# What happens to module B while it is open, the call then made, the error
# it gives, and whether the same handle works again once the fault is gone.
SESSION_FAILURES = [
    (("fault", "silent"), lambda m: m.version, purlane.Timeout, True),
    (("fault", "other-code"), lambda m: m.relay(1).is_on, purlane.UnexpectedReply, True),
    (("fault", "garbage"), lambda m: m.serial, purlane.UnexpectedReply, True),
    (("fault", "fail-write"), lambda m: m.relay(2).on(), purlane.IOFailure, True),
    (("fault", "fail-write"), lambda m: m.set_all(True), purlane.IOFailure, True),
    (("fault", "silent"), lambda m: m.get_relays(), purlane.Timeout, True),
    (("unplug",), lambda m: m.relay(1).on(), purlane.Unplugged, False),
    (None, lambda m: m.relay(3).on(), purlane.InvalidArgument, True),
    (None, lambda m: m.relay(0).is_on, purlane.InvalidArgument, True),
    (None, lambda m: m.relay(2 ** 32 + 1), purlane.InvalidArgument, True),
]


@pytest.mark.parametrize("change, call, cls, recovers", SESSION_FAILURES,
                         ids=[f"{c[2].__name__}-{i}" for i, c in enumerate(SESSION_FAILURES)])
def test_session_failures(state, change, call, cls, recovers):
    with purlane.open(serial="PY-B") as m:
        if change:
            vm("--serial", "PY-B", *change)
        with pytest.raises(purlane.PurlaneError) as info:
            call(m)
        check_error(info, cls)
        # the other module is not affected
        with purlane.open(serial="PY-A") as a:
            assert a.version == 7
        if recovers:
            vm("--serial", "PY-B", "fault", "none")
            assert m.version == 9


def test_busy_while_another_program_holds_the_exchange(state):
    with purlane.open(serial="PY-B") as m:
        holder = subprocess.Popen([VM, "--serial", "PY-B", "hold", "5"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline().strip() == "held"
            start = time.monotonic()
            with pytest.raises(purlane.Busy) as info:
                m.relay(1).on()
            waited = time.monotonic() - start
            check_error(info, purlane.Busy)
            # it waited for its turn as long as the library says, not for ever
            assert purlane.BUSY_TIMEOUT_MS / 1000 - 0.2 <= waited < 4.5
            # module A is not held
            with purlane.open(serial="PY-A") as a:
                a.relay(1).on()
        finally:
            holder.stdout.close()
            holder.wait(timeout=30)
        m.relay(1).on()
        assert m.relay(1).is_on


class TestPulse:
    def test_on_for_the_time_then_off(self, state):
        seen = []
        with purlane.open(serial="PY-B") as m:
            watcher = threading.Timer(0.3, lambda: seen.append(relay_seen_by_another_handle("PY-B", 2)))
            watcher.start()
            start = time.monotonic()
            m.pulse(2, 0.8)
            elapsed = time.monotonic() - start
            watcher.join()
            assert seen == [True]
            assert elapsed >= 0.8
            assert not m.relay(2).is_on
            assert not m.relay(1).is_on

    def test_interrupted_wait_still_switches_off(self, state):
        with purlane.open(serial="PY-A") as m:
            # Ctrl-C: SIGINT, which Python turns into KeyboardInterrupt in
            # the main thread, in the middle of its wait
            interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
            interrupt.start()
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                m.pulse(1, 10)
            assert time.monotonic() - start < 5
            interrupt.join()
            assert not relay_seen_by_another_handle("PY-A", 1)

    def test_failure_to_switch_on_is_the_error_raised(self, state):
        with purlane.open(serial="PY-A") as m:
            vm("--serial", "PY-A", "unplug")
            with pytest.raises(purlane.Unplugged):
                m.pulse(1, 0.1)
            with pytest.raises(ValueError):
                m.pulse(1, -1)

    # durations as the purlane tool takes them, in seconds
    DURATIONS = [("1ms", 0.001), ("500ms", 0.5), ("2s", 2), ("5m", 300), ("1h", 3600), ("1m30s", 90),
                 ("1h2m3s4ms", 3723.004), ("24h", 86400), (0.25, 0.25), (3, 3)]

    def test_durations(self):
        for text, seconds in self.DURATIONS:
            assert purlane._module._seconds(text) == pytest.approx(seconds), text

    # a duration refused before the relay is touched, and the error
    REFUSED = [("2x", ValueError), ("", ValueError), ("0ms", ValueError), ("1.5s", ValueError),
               ("30s1m", ValueError), ("24h1ms", ValueError), ("99999999999999999999s", ValueError),
               (-1, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
               (None, TypeError), (True, TypeError), ([1], TypeError)]

    def test_refused_durations_say_which_forms_are_taken(self, state):
        with purlane.open(serial="PY-B") as m:
            for duration, cls in self.REFUSED:
                with pytest.raises(cls, match="duration|seconds") as info:
                    m.pulse(1, duration)
                if isinstance(duration, str):
                    assert "'1m30s'" in str(info.value) and repr(duration) in str(info.value)
            assert not m.relay(1).is_on

    def test_duration_text(self, state):
        with purlane.open(serial="PY-B") as m:
            start = time.monotonic()
            m.pulse(1, "300ms")
            assert time.monotonic() - start >= 0.3
            assert not m.relay(1).is_on


def test_one_module_object_shared_by_threads(state):
    # calls of one Module take turns; two modules go on at once
    failures = []

    def work(m, relay):
        try:
            for i in range(15):
                m.relay(relay).set(i % 2 == 0)
                assert m.relay(relay).is_on == (i % 2 == 0)
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(e)

    with purlane.open(serial="PY-A") as a, purlane.open(serial="PY-B") as b:
        threads = [threading.Thread(target=work, args=args)
                   for args in ((a, 1), (a, 2), (b, 1), (b, 2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


def run_python(code, env):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=env)


class TestLoading:
    def test_found_by_the_dynamic_linker(self, state):
        env = dict(os.environ, LD_LIBRARY_PATH=os.environ["PURLANE_VIRTUAL_DIR"])
        del env["PURLANE_LIBRARY"]
        run = run_python("import purlane; print(len(purlane.list_modules()), purlane.library_path())", env)
        assert run.returncode == 0, run.stderr
        assert run.stdout.split() == ["2", "libPurlane.so.1"]

    def test_import_loads_no_library_and_no_heavy_modules(self):
        # Scripts start a fresh interpreter per switch, so the import itself
        # is on every call's path. -S: site's own imports (a .pth file
        # loading typing, say) must not hide ours.
        code = ("import sys, purlane\n"
                "print(sorted({'ctypes', 'threading', 'subprocess', 'typing', 're', 'dataclasses'}\n"
                "             & set(sys.modules)))\n"
                "print('Purlane' in open('/proc/self/maps').read())\n")
        run = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0, run.stderr
        assert run.stdout.split("\n")[:2] == ["[]", "False"]

    def test_names_loaded_on_first_use_are_there(self):
        run = run_python("import purlane\n"
                         "names = set(dir(purlane))\n"
                         "print(all(n in names for n in purlane.__all__))\n"
                         "from purlane import *\n"
                         "print(callable(open) and open is purlane.open and Module is purlane.Module)\n",
                         dict(os.environ))
        assert run.returncode == 0, run.stderr
        assert run.stdout.split() == ["True", "True"]

    def test_module_info_is_an_immutable_value(self):
        info = purlane.ModuleInfo("/dev/hidraw3", b"A\xff", "A\ufffd", 1, True, 0, "ok")
        same = purlane.ModuleInfo(path="/dev/hidraw3", serial_bytes=b"A\xff", serial="A\ufffd",
                                  version=1, identified=True, status=0, reason="ok",
                                  kind="purlane", relays=2)
        assert info == same and hash(info) == hash(same) and len({info, same}) == 1
        assert info != purlane.ModuleInfo("/dev/hidraw3", b"A\xff", "A\ufffd", 1, True, 0, "ok", relays=4)
        assert pickle.loads(pickle.dumps(info)) == info
        assert repr(info).startswith("ModuleInfo(path='/dev/hidraw3', serial_bytes=b'A\\xff', ")
        with pytest.raises(AttributeError):
            info.status = 2

    @pytest.mark.parametrize("library, message", [
        ("/nonexistent/libPurlane.so.1", "set PURLANE_LIBRARY"),
        ("libm.so.6", "does not export prl_list_modules"),
    ])
    def test_library_not_loadable(self, library, message):
        env = dict(os.environ, PURLANE_LIBRARY=library)
        run = run_python("import purlane\n"
                         "try:\n    purlane.list_modules()\n"
                         "except purlane.LibraryNotFound as e:\n    print(e)\n", env)
        assert run.returncode == 0, run.stderr
        assert message in run.stdout


def test_declarations_match_the_c_header():
    dump = os.environ.get("PURLANE_TEST_ABI_DUMP")
    if not dump:
        pytest.skip("PURLANE_TEST_ABI_DUMP not set")
    c = json.loads(subprocess.run([dump], check=True, capture_output=True, text=True).stdout)
    for layout, size, offsets in ((_native.ModuleInfoStruct, c["size"], c["offsets"]),
                                  (_native.BoardInfoStruct, c["board_size"], c["board_offsets"])):
        assert ctypes.sizeof(layout) == size
        assert {name: getattr(layout, name).offset for name in offsets} == offsets
    assert (purlane.PATH_MAX, purlane.SERIAL_MAX, purlane.RELAYS_MAX, purlane.REPLY_TIMEOUT_MS,
            purlane.BUSY_TIMEOUT_MS) == (c["PRL_PATH_MAX"], c["PRL_SERIAL_MAX"], c["PRL_RELAYS_MAX"],
                                         c["PRL_REPLY_TIMEOUT_MS"], c["PRL_BUSY_TIMEOUT_MS"])
    assert {f"PRL_KIND_{k[5:]}": getattr(_native, k) for k in dir(_native) if k.startswith("KIND_")} == c["kinds"]
    # every code of the header's list: the same value here, the class for
    # it, and the library's name for it (what the tool's JSON prints)
    classes = {"PRL_E_NOT_FOUND": purlane.NotFound, "PRL_E_PERMISSION": purlane.PermissionDenied,
               "PRL_E_BUSY": purlane.Busy, "PRL_E_TIMEOUT": purlane.Timeout,
               "PRL_E_UNPLUGGED": purlane.Unplugged, "PRL_E_UNEXPECTED_REPLY": purlane.UnexpectedReply,
               "PRL_E_NOT_IDENTIFIED": purlane.NotIdentified,
               "PRL_E_INVALID_ARGUMENT": purlane.InvalidArgument, "PRL_E_AMBIGUOUS": purlane.Ambiguous,
               "PRL_E_IO": purlane.IOFailure, "PRL_E_NO_MEMORY": purlane.OutOfMemory,
               "PRL_E_NOT_SUPPORTED": purlane.NotSupported}
    codes = dict(c["codes"])
    assert codes.pop("PRL_OK") == _native.OK
    assert {name: cls.code for name, cls in classes.items()} == codes
    assert {f"PRL_{k}": getattr(_native, k) for k in dir(_native) if k.startswith("E_")} == codes
    for name, code in c["codes"].items():
        assert purlane.result_name(code) == c["names"][name]
        e = purlane._errors.error(code) if code else None
        assert e is None or (type(e), e.code, e.result_name) == (classes[name], code, c["names"][name])
    # an unknown code from a newer library still carries its code
    e = purlane._errors.error(99)
    assert (type(e), e.code, e.result_name) == (purlane.PurlaneError, 99, "unknown")
