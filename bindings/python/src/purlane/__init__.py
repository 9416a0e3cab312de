"""Drive USB relay boards through libPurlane (Purlane.dll): the two-relay
HID module and the HID relay boards with 1, 2, 4 or 8 relays.

    import purlane

    for info in purlane.list_modules():
        print(info.serial, info.path, info.kind, info.relays, info.version, info.reason)

    with purlane.open(serial="PRL-0042") as m:
        m.relay(1).on()
        print(m.relay(1).is_on, m.version, m.serial)
        m.pulse(2, "500ms")
        m.set_all(False)
        print(m.get_relays())  # {1: False, 2: False}

Failures raise a subclass of PurlaneError whose ``code`` is the library's
result code. The library is loaded at first use: the file named in
PURLANE_LIBRARY, else libPurlane.so.1 (Purlane.dll on Windows) found by the
platform's usual rules.
"""
from ._errors import (
    Ambiguous,
    Busy,
    InvalidArgument,
    IOFailure,
    NotFound,
    NotIdentified,
    NotSupported,
    OutOfMemory,
    PermissionDenied,
    PurlaneError,
    SeveralModules,
    Timeout,
    UnexpectedReply,
    Unplugged,
)
from ._native import (
    BUSY_TIMEOUT_MS,
    LIBRARY_VARIABLE,
    PATH_MAX,
    RELAYS_MAX,
    REPLY_TIMEOUT_MS,
    SERIAL_MAX,
    LibraryNotFound,
)
from ._native import library as _library
from ._native import result_name, strerror


# Imported on first use, with ctypes: `import purlane` alone (a script that
# may not switch anything, or only names the exceptions) does not pay for it.
_FROM_MODULE = ("Module", "ModuleInfo", "Relay", "list_modules", "open")


def __getattr__(name: str):
    if name in _FROM_MODULE:
        from . import _module
        value = getattr(_module, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_FROM_MODULE))


def library_path() -> str:
    """The file of the loaded library (loading it if needed)."""
    return str(_library()._name)


__version__ = "1.1.0"

__all__ = [
    "Ambiguous", "Busy", "InvalidArgument", "IOFailure", "NotFound", "NotIdentified", "NotSupported",
    "OutOfMemory", "PermissionDenied", "PurlaneError", "SeveralModules", "Timeout", "UnexpectedReply",
    "Unplugged", "LibraryNotFound", "Module", "ModuleInfo", "Relay", "list_modules", "open",
    "strerror", "result_name", "library_path", "BUSY_TIMEOUT_MS", "LIBRARY_VARIABLE", "PATH_MAX",
    "RELAYS_MAX", "REPLY_TIMEOUT_MS", "SERIAL_MAX",
]
