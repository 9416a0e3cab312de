"""Listing, opening and driving modules."""
from __future__ import annotations

import ctypes
import os
import threading
import time
import weakref
from dataclasses import dataclass
from typing import List, Optional, Union

from . import _native
from ._errors import InvalidArgument, PurlaneError, check, error

SerialLike = Union[str, bytes, bytearray, memoryview]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_UINT_MAX = 0xFFFFFFFF


def _serial_text(raw: bytes) -> str:
    # Serial numbers are ASCII in practice; anything else stays visible
    # (and serial_bytes keeps the exact bytes).
    return raw.decode("utf-8", "replace")


@dataclass(frozen=True)
class ModuleInfo:
    """One present module, as list_modules found it."""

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

    @property
    def ok(self) -> bool:
        """Whether the module could be opened and asked."""
        return self.status == _native.OK

    @property
    def error(self) -> Optional[PurlaneError]:
        """The exception that status stands for, or None when it is 0."""
        return None if self.ok else error(self.status)


def list_modules() -> List[ModuleInfo]:
    """Every present module, in the order the system lists them.

    Each is opened, asked and closed again; one that could not be opened or
    asked is listed too, with the reason in ``status``/``reason``.
    """
    lib = _native.library()
    count = ctypes.c_size_t(0)
    check(lib.prl_list_modules(None, 0, ctypes.byref(count)))
    while True:
        # Modules plugged in between the two calls: ask again with room.
        capacity = count.value + 2
        array = (_native.ModuleInfoStruct * capacity)()
        check(lib.prl_list_modules(array, capacity, ctypes.byref(count)))
        if count.value <= capacity:
            break
    modules = []
    for entry in array[:count.value]:
        raw = bytes(entry.serial[:min(entry.serial_length, _native.SERIAL_MAX)])
        modules.append(ModuleInfo(
            path=os.fsdecode(entry.path),
            serial_bytes=raw,
            serial=_serial_text(raw),
            version=entry.version,
            identified=bool(entry.identified),
            status=entry.status,
            reason=_native.strerror(entry.status),
        ))
    return modules


def open(serial: Optional[SerialLike] = None, path: Optional[PathLike] = None) -> "Module":  # noqa: A001
    """Open a module: the one with this serial number (text or exact bytes),
    the one at this device path (as listed), or else the first present one
    that identifies itself.

    Raises NotFound, Ambiguous (several modules carry the serial number),
    PermissionDenied, Busy, NotIdentified, ... as the library reports.
    """
    lib = _native.library()
    handle = _native.Handle()
    if serial is not None and path is not None:
        raise InvalidArgument(detail="give a serial number or a path, not both")
    if path is not None:
        check(lib.prl_open_path(os.fsencode(path), ctypes.byref(handle)))
    elif serial is not None:
        raw = serial.encode("utf-8") if isinstance(serial, str) else bytes(serial)
        check(lib.prl_open_serial(raw, len(raw), ctypes.byref(handle)))
    else:
        check(lib.prl_open_first(ctypes.byref(handle)))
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

    def set(self, on: bool) -> None:
        """Switch the relay on or off."""
        with self._module._use() as handle:
            check(self._module._lib.prl_set_relay(handle, self.number, 1 if on else 0))

    @property
    def is_on(self) -> bool:
        """Read the relay from the module (one exchange)."""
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
        self._handle: Optional[int] = handle.value
        self._lock = threading.Lock()
        raw = lib.prl_module_path(handle)
        self._path = os.fsdecode(raw) if raw else ""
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
    def version(self) -> int:
        """The firmware version (0 to 255), read from the module."""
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
        """Relay 1 or 2 (another number fails with InvalidArgument at its
        first use, as the library answers)."""
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError(f"relay number must be an int, not {type(number).__name__}")
        if not 0 <= number <= _UINT_MAX:
            # the library would see it cut to 32 bits: refuse it here
            raise InvalidArgument(detail=f"no relay {number}")
        return Relay(self, number)

    def pulse(self, relay: int, seconds: float) -> None:
        """Switch a relay on, wait, and switch it off again.

        The relay is switched off also when the wait is interrupted (an
        exception such as KeyboardInterrupt) or switching on failed; that
        exception is the one raised.
        """
        if seconds < 0:
            raise ValueError("seconds must not be negative")
        r = self.relay(relay)
        try:
            r.on()
            time.sleep(seconds)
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
