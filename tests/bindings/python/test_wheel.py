"""The Python package builds into a wheel offline with its own backend,
nothing else installed, and the installed wheel works; the README's recipe
works in a clean virtual environment of Debian's Python and of PyPy.

Environment (set by CTest): PURLANE_PYTHON_PACKAGE, bindings/python;
PURLANE_LIBRARY as for test_purlane.py.
"""
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

PACKAGE = os.environ.get("PURLANE_PYTHON_PACKAGE")

pytestmark = pytest.mark.skipif(not PACKAGE, reason="PURLANE_PYTHON_PACKAGE names bindings/python")


def run(*args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=240, **kwargs)
    assert result.returncode == 0, f"{args}:\n{result.stdout}\n{result.stderr}"
    return result


def checkout(tmp_path_factory):
    """A copy of the package folder: pip builds in place, and its build
    output stays out of the source tree."""
    source = tmp_path_factory.mktemp("checkout") / "python"
    shutil.copytree(PACKAGE, source,
                    ignore=shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__"))
    return source


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    # --no-build-isolation and --no-index: nothing is fetched
    out = tmp_path_factory.mktemp("wheel")
    source = checkout(tmp_path_factory)
    run(sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
        "-w", str(out), str(source))
    wheels = list(out.glob("purlane-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_is_pure_python_with_type_information(wheel):
    assert wheel.name.endswith("-py3-none-any.whl")
    names = zipfile.ZipFile(wheel).namelist()
    assert {"purlane/__init__.py", "purlane/_native.py", "purlane/_module.py",
            "purlane/_errors.py", "purlane/py.typed"} <= set(names)
    metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
    text = zipfile.ZipFile(wheel).read(metadata).decode()
    assert "Name: purlane" in text and "Requires-Dist" not in text


def drive(python, tmp_path, env):
    """Which purlane the interpreter imports, the serial numbers it lists,
    and a relay switched through it."""
    state = tmp_path / "modules.txt"
    state.write_text("serial=WHL-1\nversion=3\n[module]\nserial=WHL-2\n")
    env = dict(env, PURLANE_VIRTUAL_MODULE=str(state))
    return run(python, "-c",
               "import purlane, os\n"
               "print(os.path.dirname(purlane.__file__))\n"
               "print(*[m.serial for m in purlane.list_modules()])\n"
               "with purlane.open(serial='WHL-2') as m:\n"
               "    m.relay(2).on(); print(m.relay(2).is_on, m.path)\n",
               env=env, cwd=str(tmp_path)).stdout.splitlines()


needs_library = pytest.mark.skipif(not os.environ.get("PURLANE_LIBRARY"),
                                   reason="PURLANE_LIBRARY names the virtual build")


@needs_library
def test_wheel_installed_in_a_venv_drives_a_module(wheel, tmp_path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", str(venv))
    python = str(venv / "bin" / "python")
    run(python, "-m", "pip", "install", "--no-deps", "--no-index", str(wheel))
    site = run(python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))").stdout.strip()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    assert drive(python, tmp_path, env) == [os.path.join(site, "purlane"), "WHL-1 WHL-2",
                                             "True vm:module/2"]


@needs_library
def test_source_folder_installs_offline(tmp_path_factory, tmp_path):
    # what a user does with a checkout: pip install --no-build-isolation
    source = checkout(tmp_path_factory)
    target = tmp_path / "site"
    run(sys.executable, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "--no-index",
        "--target", str(target), str(source))
    assert (target / "purlane" / "py.typed").is_file()
    env = dict(os.environ, PYTHONPATH=str(target))
    assert drive(sys.executable, tmp_path, env) == [str(target / "purlane"), "WHL-1 WHL-2",
                                                    "True vm:module/2"]


def clean_venv_pythons():
    """Interpreters to make a clean venv of: the one running the tests, and
    PyPy (another Python, from Debian's pypy3 and pypy3-venv)."""
    pypy = shutil.which("pypy3")
    return [pytest.param(sys.executable, id="python3"),
            pytest.param(pypy, id="pypy3",
                         marks=pytest.mark.skipif(not pypy, reason="no pypy3 (Debian: pypy3 pypy3-venv)"))]


@needs_library
@pytest.mark.parametrize("base", clean_venv_pythons())
def test_readme_recipe_in_a_clean_venv(base, tmp_path_factory, tmp_path):
    # the README's two lines, in a venv without the system's packages:
    #   python3 -m venv ~/purlane-venv
    #   ~/purlane-venv/bin/python -m pip install bindings/python
    # PIP_NO_INDEX keeps pip offline, as the recipe must work so
    source = checkout(tmp_path_factory)
    venv = tmp_path / "purlane-venv"
    run(base, "-m", "venv", str(venv))
    python = str(venv / "bin" / "python")
    # the venv has no wheel package: setuptools alone could not build one
    assert subprocess.run([python, "-c", "import wheel"], capture_output=True).returncode != 0
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_FIND_LINKS")}
    run(python, "-m", "pip", "install", str(source), env=dict(env, PIP_NO_INDEX="1"))
    site = run(python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))").stdout.strip()
    assert drive(python, tmp_path, env) == [os.path.join(site, "purlane"), "WHL-1 WHL-2",
                                             "True vm:module/2"]
