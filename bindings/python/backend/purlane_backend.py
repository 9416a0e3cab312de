"""The package's own build backend (PEP 517, with PEP 660 editable installs).

The package is pure Python: a wheel is a zip of src/purlane with its
metadata, which the standard library writes. Nothing has to be installed to
build it, so `pip install bindings/python` works offline with any Python 3
the package supports and any pip that builds from pyproject.toml, whether or
not setuptools and wheel are there.

The version is the one in src/purlane/__init__.py; the other metadata is
below.
"""
import ast
import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "purlane"
SUMMARY = "Drive the Purlane two-relay USB HID module from Python (ctypes over libPurlane)"
REQUIRES_PYTHON = ">=3.8"
CLASSIFIERS = [
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
    "Topic :: System :: Hardware",
    "Typing :: Typed",
]
TAG = "py3-none-any"

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, "src", NAME)
# files of an sdist, beside src/purlane
SDIST_FILES = ["pyproject.toml", "README.md", os.path.join("backend", "purlane_backend.py")]
# zip entries get this time, so that the same source gives the same wheel
EPOCH = (1980, 1, 1, 0, 0, 0)


def _version():
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and getattr(node.targets[0], "id", None) == "__version__"):
            return ast.literal_eval(node.value)
    raise RuntimeError("src/purlane/__init__.py sets no __version__")


def _metadata(version):
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {version}", f"Summary: {SUMMARY}",
             f"Requires-Python: {REQUIRES_PYTHON}"]
    lines += [f"Classifier: {c}" for c in CLASSIFIERS]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return "\n".join(lines) + "\n\n" + f.read()


def _package_files():
    """(name in the wheel, file) of the package: its modules and py.typed."""
    names = sorted(n for n in os.listdir(PACKAGE) if n.endswith(".py") or n == "py.typed")
    return [(f"{NAME}/{n}", os.path.join(PACKAGE, n)) for n in names]


class _Wheel:
    def __init__(self, path):
        self._zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self._record = []

    def add(self, name, data):
        info = zipfile.ZipInfo(name, EPOCH)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self._record.append(f"{name},sha256={digest},{len(data)}")

    def close(self, record_name):
        self._record.append(f"{record_name},,")
        info = zipfile.ZipInfo(record_name, EPOCH)
        info.external_attr = 0o644 << 16
        self._zip.writestr(info, "\n".join(self._record) + "\n")
        self._zip.close()


def _build(wheel_directory, editable):
    version = _version()
    dist_info = f"{NAME}-{version}.dist-info"
    basename = f"{NAME}-{version}-{TAG}.whl"
    wheel = _Wheel(os.path.join(wheel_directory, basename))
    if editable:  # the source folder on sys.path, through a .pth file
        wheel.add(f"__editable__.{NAME}.pth", (os.path.join(ROOT, "src") + "\n").encode())
    else:
        for name, path in _package_files():
            with open(path, "rb") as f:
                wheel.add(name, f.read())
    wheel.add(f"{dist_info}/METADATA", _metadata(version).encode("utf-8"))
    wheel.add(f"{dist_info}/WHEEL", ("Wheel-Version: 1.0\nGenerator: purlane_backend\n"
                                     f"Root-Is-Purelib: true\nTag: {TAG}\n").encode())
    wheel.close(f"{dist_info}/RECORD")
    return basename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, editable=False)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, editable=True)


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    top = f"{NAME}-{version}"
    basename = f"{top}.tar.gz"
    files = [(name, os.path.join(ROOT, name)) for name in SDIST_FILES]
    files += [(os.path.join("src", name), path) for name, path in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, basename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data):
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size, info.mode, info.mtime = len(data), 0o644, 0
            tar.addfile(info, io.BytesIO(data))
        add("PKG-INFO", _metadata(version).encode("utf-8"))
        for name, path in files:
            with open(path, "rb") as f:
                add(name.replace(os.sep, "/"), f.read())
    return basename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []
