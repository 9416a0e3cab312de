"""One exception class per result code of purlane_modules.h."""
from __future__ import annotations

from . import _native


class PurlaneError(Exception):
    """A call failed. ``code`` is the library's result code (PRL_E_...);
    the message is the library's text for it (prl_strerror)."""

    code: int = 0

    def __init__(self, code: int | None = None, detail: str | None = None):
        if code is not None:
            self.code = code
        message = _native.strerror(self.code)
        if detail:
            message = f"{message}: {detail}"
        super().__init__(message)
        self.detail = detail

    @property
    def result_name(self) -> str:
        """The library's stable name of ``code`` ("not-found", "busy", ...,
        as prl_result_name and the purlane tool's JSON give it)."""
        return _native.result_name(self.code)

    def __reduce__(self):  # pickles (multiprocessing) as the same class and code
        return (error, (self.code, self.detail))


class NotFound(PurlaneError):
    """No such module is present."""
    code = _native.E_NOT_FOUND


class PermissionDenied(PurlaneError):
    """The system refused to open the module (on Linux: install the udev
    rule)."""
    code = _native.E_PERMISSION


class Busy(PurlaneError):
    """Another program holds the module, or kept it in an exchange too
    long."""
    code = _native.E_BUSY


class Timeout(PurlaneError):
    """The module did not answer in time."""
    code = _native.E_TIMEOUT


class Unplugged(PurlaneError):
    """The module is gone."""
    code = _native.E_UNPLUGGED


class UnexpectedReply(PurlaneError):
    """The module answered something other than what it was asked."""
    code = _native.E_UNEXPECTED_REPLY


class NotIdentified(PurlaneError):
    """The device did not identify itself as the relay module."""
    code = _native.E_NOT_IDENTIFIED


class InvalidArgument(PurlaneError):
    """An argument the library refuses: a relay the board does not have, a
    closed module, ..."""
    code = _native.E_INVALID_ARGUMENT


class Ambiguous(PurlaneError):
    """Several modules carry the serial number asked for."""
    code = _native.E_AMBIGUOUS


class SeveralModules(Ambiguous):
    """open() without a serial number or path found several modules, and
    would not guess which one to switch. ``modules`` lists them (as
    list_modules does)."""

    def __init__(self, modules: "Sequence[Any]", detail: str):
        self.modules = list(modules)
        Exception.__init__(self, detail)
        self.detail = detail

    def __reduce__(self):
        return (SeveralModules, (self.modules, self.detail))


class IOFailure(PurlaneError):
    """The system failed in another way."""
    code = _native.E_IO


class OutOfMemory(PurlaneError):
    """Memory ran out."""
    code = _native.E_NO_MEMORY


class NotSupported(PurlaneError):
    """This kind of board has no such command (a HID relay board has no
    firmware version)."""
    code = _native.E_NOT_SUPPORTED


# One class per failure code of the library, in the order of the codes.
FAILURES = (NotFound, PermissionDenied, Busy, Timeout, Unplugged, UnexpectedReply, NotIdentified,
            InvalidArgument, Ambiguous, IOFailure, OutOfMemory, NotSupported)

for _cls in (PurlaneError, SeveralModules) + FAILURES:
    _cls.__module__ = "purlane"  # shown as purlane.Busy in tracebacks

BY_CODE: dict[int, type[PurlaneError]] = {cls.code: cls for cls in FAILURES}


def error(code: int, detail: str | None = None) -> PurlaneError:
    """The exception for a failed result; a code this package does not know
    (from a newer library) gives the base class with that code."""
    cls = BY_CODE.get(code)
    return cls(detail=detail) if cls else PurlaneError(code, detail)


def check(code: int) -> None:
    if code != _native.OK:
        raise error(code)
