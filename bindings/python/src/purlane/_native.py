"""Loading libPurlane and declaring the functions of purlane_modules.h.

Nothing here is compiled: the declarations below mirror the C header, and
the library is loaded the first time a caller needs it. ctypes is imported
then too, with the declarations (ModuleInfoStruct, BoardInfoStruct, Handle
are made on first use): a program that only imports the package, or only
catches its exceptions, does not pay for it.
"""
from __future__ import annotations

import _thread
import os
import sys

# Values of purlane.h and purlane_modules.h.
SERIAL_MAX = 62
PATH_MAX = 512
REPLY_TIMEOUT_MS = 1000
BUSY_TIMEOUT_MS = 2500
RELAYS_MAX = 8

KIND_UNKNOWN = 0
KIND_PURLANE = 1
KIND_HID_RELAY = 2

OK = 0
E_NOT_FOUND = 1
E_PERMISSION = 2
E_BUSY = 3
E_TIMEOUT = 4
E_UNPLUGGED = 5
E_UNEXPECTED_REPLY = 6
E_NOT_IDENTIFIED = 7
E_INVALID_ARGUMENT = 8
E_AMBIGUOUS = 9
E_IO = 10
E_NO_MEMORY = 11
E_NOT_SUPPORTED = 12

# The variable that names the library file to load, bypassing the search.
LIBRARY_VARIABLE = "PURLANE_LIBRARY"

# Guards the loading and the declarations (_thread: threading costs more to
# import than all of this package).
_lock = _thread.allocate_lock()


_DECLARED = ("ModuleInfoStruct", "BoardInfoStruct", "Handle")


def _declarations() -> None:
    """Make the ctypes declarations of the C header, once."""
    if "Handle" in globals():
        return
    import ctypes

    class ModuleInfoStruct(ctypes.Structure):
        """struct prl_module_info."""

        _fields_ = [
            ("path", ctypes.c_char * PATH_MAX),
            ("serial", ctypes.c_ubyte * SERIAL_MAX),
            ("serial_length", ctypes.c_ubyte),
            ("version", ctypes.c_ubyte),
            ("identified", ctypes.c_ubyte),
            ("status", ctypes.c_int),
        ]

    class BoardInfoStruct(ctypes.Structure):
        """struct prl_board_info."""

        _fields_ = [
            ("module", ModuleInfoStruct),
            ("kind", ctypes.c_int),
            ("relays", ctypes.c_uint),
        ]

    Handle = ctypes.c_void_p
    _size_p = ctypes.POINTER(ctypes.c_size_t)
    _ubyte_p = ctypes.POINTER(ctypes.c_ubyte)

    # name: (result type, argument types)
    _FUNCTIONS = {
        "prl_list_modules": (ctypes.c_int, [ctypes.POINTER(ModuleInfoStruct), ctypes.c_size_t, _size_p]),
        "prl_open_path": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(Handle)]),
        "prl_open_serial": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(Handle)]),
        "prl_open_first": (ctypes.c_int, [ctypes.POINTER(Handle)]),
        "prl_close": (None, [Handle]),
        "prl_module_path": (ctypes.c_char_p, [Handle]),
        "prl_set_relay": (ctypes.c_int, [Handle, ctypes.c_uint, ctypes.c_int]),
        "prl_get_relay": (ctypes.c_int, [Handle, ctypes.c_uint, ctypes.POINTER(ctypes.c_int)]),
        "prl_get_version": (ctypes.c_int, [Handle, _ubyte_p]),
        "prl_get_serial": (ctypes.c_int, [Handle, _ubyte_p, ctypes.c_size_t, _size_p]),
        "prl_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        # since 1.1: kinds of board, relay counts, result names
        "prl_list_boards": (ctypes.c_int, [ctypes.POINTER(BoardInfoStruct), ctypes.c_size_t, _size_p]),
        "prl_module_kind": (ctypes.c_int, [Handle]),
        "prl_module_relays": (ctypes.c_uint, [Handle]),
        "prl_kind_name": (ctypes.c_char_p, [ctypes.c_int]),
        "prl_get_relays": (ctypes.c_int, [Handle, ctypes.POINTER(ctypes.c_uint)]),
        "prl_set_all": (ctypes.c_int, [Handle, ctypes.c_int]),
        "prl_result_name": (ctypes.c_char_p, [ctypes.c_int]),
    }

    # Used when the library has them; a library without them still loads.
    _OPTIONAL_FUNCTIONS = {
        "prl_open_only": (ctypes.c_int, [ctypes.POINTER(Handle)]),
    }

    globals().update(ModuleInfoStruct=ModuleInfoStruct, BoardInfoStruct=BoardInfoStruct, Handle=Handle,
                     _FUNCTIONS=_FUNCTIONS, _OPTIONAL_FUNCTIONS=_OPTIONAL_FUNCTIONS)


def __getattr__(name: str):
    if name in _DECLARED:
        with _lock:
            _declarations()
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class LibraryNotFound(OSError):
    """libPurlane (Purlane.dll) could not be loaded, or it lacks the
    functions of purlane_modules.h."""


def library_candidates() -> list[str]:
    """The names or files to load, in order.

    PURLANE_LIBRARY, when set, is the only one. Otherwise the platform's own
    rules decide: the dynamic linker's search for libPurlane.so.1 on Linux
    (LD_LIBRARY_PATH, the ld.so cache, the system folders); on Windows,
    Purlane.dll in a folder of PATH, then the folders Windows searches for
    a program's DLLs (including those added with os.add_dll_directory).
    """
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [named]
    if sys.platform == "win32":
        # Python 3.8+ no longer looks through PATH for a bare DLL name, so
        # ask find_library, which does, before the default folders. It is
        # imported here: ctypes.util pulls in subprocess and more, which
        # `import purlane` should not pay for.
        import ctypes.util
        on_path = ctypes.util.find_library("Purlane")
        return [on_path, "Purlane.dll"] if on_path else ["Purlane.dll"]
    if sys.platform == "darwin":
        return ["libPurlane.1.dylib"]
    return ["libPurlane.so.1"]


def _declare(lib, path: str):
    for name, (restype, argtypes) in _FUNCTIONS.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(
                f"{path} does not export {name}: it is older than the module "
                "interface (purlane_modules.h) of libPurlane 1.1") from None
        function.restype = restype
        function.argtypes = argtypes
    for name, (restype, argtypes) in _OPTIONAL_FUNCTIONS.items():
        function = getattr(lib, name, None)
        if function is not None:
            function.restype = restype
            function.argtypes = argtypes
    return lib


_library = None  # the loaded ctypes.CDLL


def library():
    """The loaded library, loading it on first use."""
    global _library
    with _lock:
        if _library is None:
            _declarations()
            import ctypes
            failures = []
            for candidate in library_candidates():
                try:
                    # The exports use the C calling convention on every
                    # platform, also 32-bit Windows, hence CDLL.
                    loaded = ctypes.CDLL(candidate)
                except OSError as e:
                    failures.append(f"{candidate}: {e}")
                    continue
                _library = _declare(loaded, candidate)
                break
            else:
                raise LibraryNotFound(
                    "cannot load the Purlane library (set PURLANE_LIBRARY to its file): "
                    + "; ".join(failures))
        return _library


def strerror(code: int) -> str:
    text = library().prl_strerror(code)
    return text.decode("utf-8", "replace") if text else f"result {code}"


def result_name(code: int) -> str:
    text = library().prl_result_name(code)
    return text.decode("ascii", "replace") if text else "unknown"


def kind_name(kind: int) -> str:
    text = library().prl_kind_name(kind)
    return text.decode("ascii", "replace") if text else "unknown"
