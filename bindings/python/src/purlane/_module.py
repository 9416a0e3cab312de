"""Listing, opening and driving modules."""
from __future__ import annotations

import _thread
import ctypes
import os
import time
import weakref

from . import _native
from ._errors import (Ambiguous, InvalidArgument, NotFound, PurlaneError, SeveralModules, check,
                      error)


_UINT_MAX = 0xFFFFFFFF

# A duration as the purlane tool takes it: whole hours, minutes, seconds or
# milliseconds, or several of them from the largest unit down, each once.
# Compiled on first use: `import purlane` does not load re.
_DURATION = r"(?:(\d+)h)?(?:(\d+)m(?!s))?(?:(\d+)s)?(?:(\d+)ms)?"
_DURATION_MAX_MS = 24 * 60 * 60 * 1000
_DURATION_FORMS = "a number of seconds, or a duration such as '500ms', '2s', '5m', '1h' or '1m30s'"


def _seconds(duration: float | int | str) -> float:
    """Seconds from a number of seconds or a duration text ("1m30s")."""
    if isinstance(duration, str):
        import re  # cached by re after the first call
        match = re.fullmatch(_DURATION, duration, re.ASCII)
        ms = 0
        if match and duration:
            for value, unit in zip(match.groups(), (3600000, 60000, 1000, 1)):
                ms += int(value or 0) * unit
        if not 0 < ms <= _DURATION_MAX_MS:
            raise ValueError(f"duration must be {_DURATION_FORMS}, from 1ms up to a day (24h), "
                             f"not {duration!r}")
        return ms / 1000
    if isinstance(duration, bool) or not isinstance(duration, (int, float)):
        raise TypeError(f"duration must be {_DURATION_FORMS}, not {type(duration).__name__}")
    import math  # here: a pulse is rarer than a switch, and math is not loaded at start

    if not math.isfinite(duration) or duration < 0:
        raise ValueError(f"seconds must be a finite number, not negative: {duration!r}")
    return float(duration)


def _describe(info: "ModuleInfo") -> str:
    """A present module in a message: its serial number and path, or its
    path and why it could not be asked."""
    if info.ok:
        return f"{info.serial!r} ({info.path})"
    return f"{info.path} (not asked: {info.reason})"


def _present() -> str:
    try:
        modules = list_modules()
    except PurlaneError as e:
        return f"the modules could not be listed ({e})"
    if not modules:
        return "no module is present"
    return "present: " + ", ".join(_describe(m) for m in modules)


def _relays_text(count: int) -> str:
    """The relay numbers of a board with ``count`` relays, for messages."""
    if count <= 1:
        return "relay 1"
    if count == 2:
        return "relays 1 and 2"
    return f"relays 1 to {count}"


def _serial_text(raw: bytes) -> str:
    # Serial numbers are ASCII in practice; anything else stays visible
    # (and serial_bytes keeps the exact bytes).
    return raw.decode("utf-8", "replace")


class ModuleInfo:
    """One present module, as list_modules found it. Immutable; equal when
    every field is equal."""

    # Written out rather than made with dataclasses, whose import (inspect,
    # ast, re, ...) would otherwise cost more than the rest of the package.
    __slots__ = ("path", "serial_bytes", "serial", "version", "identified", "status", "reason",
                 "kind", "relays")
    __match_args__ = __slots__

    path: str
    """The device path: give it to open(path=...)."""
    serial_bytes: bytes
    """The serial number exactly as the module sent it ('' when unknown)."""
    serial: str
    """The serial number as text (UTF-8, undecodable bytes replaced)."""
    version: int
    """The firmware version; 0 when unknown."""
    identified: bool
    """Whether the device identified itself as the relay module."""
    status: int
    """0 (PRL_OK), or the result code of why it could not be opened or asked."""
    reason: str
    """The library's text for status."""
    kind: str
    """The kind of board: "purlane" (the two-relay module, USB 04D8:003F)
    or "hid-relay" (a HID relay board, USB 16C0:05DF)."""
    relays: int
    """How many relays the board has; they are numbered 1 to this."""

    def __init__(self, path: str, serial_bytes: bytes, serial: str, version: int, identified: bool,
                 status: int, reason: str, kind: str = "purlane", relays: int = 2):
        for name, value in zip(self.__slots__, (path, serial_bytes, serial, version, identified,
                                                status, reason, kind, relays)):
            object.__setattr__(self, name, value)

    def _values(self) -> tuple:
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setattr__(self, name, value):
        raise AttributeError(f"cannot assign to field {name!r}: ModuleInfo is immutable")

    __delattr__ = __setattr__

    def __eq__(self, other):
        return self._values() == other._values() if other.__class__ is self.__class__ else NotImplemented

    def __hash__(self):
        return hash(self._values())

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"ModuleInfo({fields})"

    def __reduce__(self):
        return (ModuleInfo, self._values())

    @property
    def ok(self) -> bool:
        """Whether the module could be opened and asked."""
        return self.status == _native.OK

    @property
    def error(self) -> PurlaneError | None:
        """The exception that status stands for, or None when it is 0."""
        return None if self.ok else error(self.status)


def list_modules() -> list[ModuleInfo]:
    """Every present module, in the order the system lists them.

    Each is opened, asked and closed again; one that could not be opened or
    asked is listed too, with the reason in ``status``/``reason``.
    """
    lib = _native.library()
    count = ctypes.c_size_t(0)
    check(lib.prl_list_boards(None, 0, ctypes.byref(count)))
    while True:
        # Modules plugged in between the two calls: ask again with room.
        capacity = count.value + 2
        array = (_native.BoardInfoStruct * capacity)()
        check(lib.prl_list_boards(array, capacity, ctypes.byref(count)))
        if count.value <= capacity:
            break
    modules = []
    for board in array[:count.value]:
        entry = board.module
        raw = bytes(entry.serial[:min(entry.serial_length, _native.SERIAL_MAX)])
        modules.append(ModuleInfo(
            path=os.fsdecode(entry.path),
            serial_bytes=raw,
            serial=_serial_text(raw),
            version=entry.version,
            identified=bool(entry.identified),
            status=entry.status,
            reason=_native.strerror(entry.status),
            kind=_native.kind_name(board.kind),
            relays=board.relays,
        ))
    return modules


def open(serial: str | bytes | bytearray | memoryview | None = None,
         path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None, *,  # noqa: A001
         first: bool = False) -> "Module":
    """Open a module: the one with this serial number (text or exact bytes),
    or the one at this device path (as listed). Without either, the only
    module present; with several present this refuses to guess (switching
    the wrong board can switch mains power) and raises SeveralModules,
    unless ``first=True`` asks for the first present one that identifies
    itself.

    Raises NotFound (naming the modules present), Ambiguous (several
    modules carry the serial number), SeveralModules, PermissionDenied,
    Busy, NotIdentified, ... as the library reports.
    """
    lib = _native.library()
    handle = _native.Handle()
    if serial is not None and path is not None:
        raise InvalidArgument(detail="give a serial number or a path, not both")
    if first and (serial is not None or path is not None):
        raise InvalidArgument(detail="first=True takes the first module: give no serial number or path")
    if path is not None:
        code = lib.prl_open_path(os.fsencode(path), ctypes.byref(handle))
        if code == _native.E_NOT_FOUND:
            raise NotFound(detail=f"none is at {os.fsdecode(path)!r}; {_present()}")
        check(code)
    elif serial is not None:
        raw = serial.encode("utf-8") if isinstance(serial, str) else bytes(serial)
        code = lib.prl_open_serial(raw, len(raw), ctypes.byref(handle))
        if code == _native.E_NOT_FOUND:
            raise NotFound(detail=f"none has the serial number {_serial_text(raw)!r}; {_present()}")
        if code == _native.E_AMBIGUOUS:
            paths = [m.path for m in list_modules() if m.ok and m.serial_bytes == raw]
            raise Ambiguous(detail=f"{_serial_text(raw)!r} at {', '.join(paths) or '?'}: "
                                   "choose one with open(path=...)")
        check(code)
    elif first:
        check(lib.prl_open_first(ctypes.byref(handle)))
    else:
        # One board in the device list: open and ask only that one. With
        # none or several, the list below names them all.
        open_only = getattr(lib, "prl_open_only", None)
        code = open_only(ctypes.byref(handle)) if open_only else _native.E_AMBIGUOUS
        if code not in (_native.E_AMBIGUOUS, _native.E_NOT_FOUND):
            check(code)
            return Module(lib, handle)
        modules = list_modules()
        if len(modules) > 1:
            raise SeveralModules(modules, (
                f"{len(modules)} relay modules are present "
                f"({', '.join(_describe(m) for m in modules)}): choose one with "
                "open(serial=...) or open(path=...), or take the first with open(first=True)"))
        if not modules:
            raise NotFound(detail="no relay module is plugged in")
        # the one listed, also when another comes in meanwhile
        check(lib.prl_open_path(os.fsencode(modules[0].path), ctypes.byref(handle)))
    return Module(lib, handle)


class Relay:
    """One relay of an open module: ``m.relay(1)``."""

    def __init__(self, module: "Module", number: int):
        self._module = module
        self.number = number

    def on(self) -> None:
        """Switch the relay on; returns once the module confirmed."""
        self.set(True)

    def off(self) -> None:
        """Switch the relay off; returns once the module confirmed."""
        self.set(False)

    def _check_number(self) -> None:
        if not 1 <= self.number <= self._module.relays:
            raise InvalidArgument(detail=f"no relay {self.number}: "
                                         f"the module has {_relays_text(self._module.relays)}")

    def set(self, on: bool) -> None:
        """Switch the relay on or off."""
        self._check_number()
        with self._module._use() as handle:
            check(self._module._lib.prl_set_relay(handle, self.number, 1 if on else 0))

    @property
    def is_on(self) -> bool:
        """Read the relay from the module (one exchange)."""
        self._check_number()
        state = ctypes.c_int(0)
        with self._module._use() as handle:
            check(self._module._lib.prl_get_relay(handle, self.number, ctypes.byref(state)))
        return bool(state.value)

    def __repr__(self) -> str:
        return f"<purlane.Relay {self.number} of {self._module!r}>"


class _Use:
    """Holds the module's lock for one call and hands out the live handle."""

    __slots__ = ("_module",)

    def __init__(self, module: "Module"):
        self._module = module

    def __enter__(self) -> int:
        module = self._module
        module._lock.acquire()
        if module._handle is None:
            module._lock.release()
            raise InvalidArgument(detail="the module is closed")
        return module._handle

    def __exit__(self, *exc: object) -> None:
        self._module._lock.release()


class Module:
    """An open module. Use it as a context manager, or call close().

    Every property that reads the module (version, serial, a relay's is_on)
    runs one exchange with it. One module object may be shared by threads:
    its calls take turns.
    """

    def __init__(self, lib: ctypes.CDLL, handle: _native.Handle):
        self._lib = lib
        self._handle: int | None = handle.value
        self._lock = _thread.allocate_lock()
        raw = lib.prl_module_path(handle)
        self._path = os.fsdecode(raw) if raw else ""
        # fixed while the handle is open: asked once, without an exchange
        self._kind = _native.kind_name(lib.prl_module_kind(handle))
        self._relays = int(lib.prl_module_relays(handle))
        # Close the handle if the object is dropped without close().
        self._finalizer = weakref.finalize(self, lib.prl_close, handle.value)

    def _use(self) -> _Use:
        return _Use(self)

    @property
    def path(self) -> str:
        """The device path the module was opened at."""
        return self._path

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def kind(self) -> str:
        """The kind of board: "purlane" or "hid-relay" (as list_modules)."""
        return self._kind

    @property
    def relays(self) -> int:
        """How many relays the board has; they are numbered 1 to this."""
        return self._relays

    @property
    def version(self) -> int:
        """The firmware version (0 to 255), read from the module. A HID
        relay board has none: NotSupported."""
        version = ctypes.c_ubyte(0)
        with self._use() as handle:
            check(self._lib.prl_get_version(handle, ctypes.byref(version)))
        return version.value

    @property
    def serial_bytes(self) -> bytes:
        """The serial number exactly as the module sends it."""
        buffer = (ctypes.c_ubyte * _native.SERIAL_MAX)()
        length = ctypes.c_size_t(0)
        with self._use() as handle:
            check(self._lib.prl_get_serial(handle, buffer, len(buffer), ctypes.byref(length)))
        return bytes(buffer[:length.value])

    @property
    def serial(self) -> str:
        """The serial number as text, read from the module."""
        return _serial_text(self.serial_bytes)

    def relay(self, number: int) -> Relay:
        """Relay 1 to ``relays`` (another number fails with InvalidArgument
        at its first use, as the library answers)."""
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError(f"relay number must be an int, not {type(number).__name__}")
        if not 0 <= number <= _UINT_MAX:
            # the library would see it cut to 32 bits: refuse it here
            raise InvalidArgument(detail=f"no relay {number}: the module has {_relays_text(self._relays)}")
        return Relay(self, number)

    def get_relays(self) -> dict[int, bool]:
        """Read every relay: a dict from relay number (1 to ``relays``, in
        order) to whether it is on. A HID relay board answers in one
        exchange, the two-relay module in one per relay."""
        mask = ctypes.c_uint(0)
        with self._use() as handle:
            check(self._lib.prl_get_relays(handle, ctypes.byref(mask)))
        return {n: bool(mask.value >> (n - 1) & 1) for n in range(1, self._relays + 1)}

    def set_all(self, on: bool) -> None:
        """Switch every relay of the board on or off: at once where the
        board can (a HID relay board), else relay by relay from 1 up,
        stopping at the first failure (the relays before it stay
        switched)."""
        with self._use() as handle:
            check(self._lib.prl_set_all(handle, 1 if on else 0))

    def pulse(self, relay: int, seconds: float | str) -> None:
        """Switch a relay on, wait, and switch it off again.

        ``seconds`` is a number of seconds, or a duration as the purlane
        tool takes it: "500ms", "2s", "5m", "1h", "1m30s" (up to a day).
        The relay is switched off also when the wait is interrupted (an
        exception such as KeyboardInterrupt) or switching on failed; that
        exception is the one raised.
        """
        wait = _seconds(seconds)
        r = self.relay(relay)
        try:
            r.on()
            time.sleep(wait)
        except BaseException:
            try:
                r.off()
            except PurlaneError:
                pass  # the first failure is the one to report
            raise
        r.off()

    def close(self) -> None:
        """Close the module; later calls fail with InvalidArgument. Closing
        twice is allowed."""
        with self._lock:
            self._handle = None
            self._finalizer()

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<purlane.Module {self._path!r} {state}>"
