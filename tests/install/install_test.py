#!/usr/bin/env python3
"""The install tree: `cmake --install` into a temp prefix, then the installed
files, the installed tool, the demo wrapper, and two outside projects built
against the installed library (one with find_package(Purlane), one with
pkg-config).

  install_test.py --cmake CMAKE --build BUILD_DIR --consumer SOURCE_DIR --version X.Y.Z
                  [--backend NAME]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

OPTS = None


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return p.stdout


def clean_env(**extra):
    """No search paths that could hide a broken install."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH")}
    env.update(extra)
    return env


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.folder.name, "prefix")
        run([OPTS.cmake, "--install", OPTS.build, "--prefix", cls.prefix])
        # a module state file for the case that the virtual library got installed
        cls.module = os.path.join(cls.folder.name, "module.txt")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_files(self):
        for f in ("include/purlane.h", "include/purlane_decl.h", "lib/libPurlane.so." + OPTS.version,
                  "lib/pkgconfig/purlane.pc", "lib/cmake/Purlane/PurlaneConfig.cmake",
                  "lib/cmake/Purlane/PurlaneConfigVersion.cmake", "lib/udev/rules.d/70-purlane.rules",
                  "bin/purlane", "share/man/man1/purlane.1",
                  "share/bash-completion/completions/purlane"):
            with self.subTest(file=f):
                self.assertTrue(os.path.isfile(self.path(f)), f)
        # versioned soname and the development link
        self.assertEqual(os.readlink(self.path("lib/libPurlane.so")), "libPurlane.so.1")
        self.assertEqual(os.readlink(self.path("lib/libPurlane.so.1")), "libPurlane.so." + OPTS.version)
        dyn = run(["readelf", "-d", self.path("lib/libPurlane.so.1")])
        self.assertIn("Library soname: [libPurlane.so.1]", dyn)
        # the virtual library and purlane-vm only in the demo's private
        # folder, beside nothing that the loader searches
        demo = self.path("lib", "purlane", "virtual")
        found = [os.path.join(d, f) for d, _, files in os.walk(self.prefix) for f in files]
        self.assertEqual(sorted(os.path.relpath(f, demo) for f in found if "virtual" in f or "purlane-vm" in f),
                         sorted(["libPurlane.so." + OPTS.version, "libPurlane.so.1", "purlane-vm"]))

    def test_public_headers_only_and_no_source_path(self):
        # The include folder holds the public headers and nothing of the
        # library's inside; the CMake package and pkg-config file point
        # there, never into the source tree.
        self.assertEqual(sorted(os.listdir(self.path("include"))),
                         ["purlane.h", "purlane.hpp", "purlane_decl.h", "purlane_modules.h"])
        source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        for f in ("lib/cmake/Purlane/PurlaneTargets.cmake", "lib/pkgconfig/purlane.pc"):
            with self.subTest(file=f), open(self.path(f)) as text:
                content = text.read()
                self.assertNotIn(source, content)
                self.assertNotIn("relay-library", content)

    def test_installed_tool_finds_installed_library(self):
        env = clean_env(PURLANE_VIRTUAL_MODULE=self.module)
        out = run([self.path("bin/purlane"), "--help"], env=env)
        self.assertIn("usage: purlane", out)
        self.assertEqual(run([self.path("bin/purlane"), "--version"], env=env), "purlane %s\n" % OPTS.version)
        if OPTS.backend != "virtual":
            # the real library and no module here: not found, exit 1
            p = subprocess.run([self.path("bin/purlane"), "status"], env=env, capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("not found", p.stderr)

    def test_demo_runs_the_installed_tool_on_simulated_modules(self):
        # As a new user types it, from a prefix other than the one the
        # build was configured for, with the real library's folder named
        # first in the caller's own environment.
        home = os.path.join(self.folder.name, "home")
        os.makedirs(home, exist_ok=True)
        env = clean_env(HOME=home, PATH=self.path("bin") + os.pathsep + os.environ["PATH"],
                        LD_LIBRARY_PATH=self.path("lib"),
                        PURLANE_LIBRARY=self.path("lib", "libPurlane.so.1"))
        for name in ("PURLANE_VIRTUAL_MODULE", "XDG_STATE_HOME"):
            env.pop(name, None)
        run(["purlane-demo", "purlane-vm", "add", "PRL-0042"], env=env)
        run(["purlane-demo", "purlane", "--serial", "PRL-0042", "on", "2"], env=env)
        listing = run(["purlane-demo", "purlane", "list"], env=env)
        self.assertEqual([line.split("\t")[0] for line in listing.splitlines()], ["VM-0001", "PRL-0042"])
        self.assertEqual(run(["purlane-demo", "purlane", "--serial", "PRL-0042", "read", "2"], env=env), "on\n")
        # the state is the user's own file
        with open(os.path.join(home, ".local", "state", "purlane", "demo-modules.txt")) as f:
            self.assertIn("serial=PRL-0042", f.read().splitlines())

    def consumer(self, name, configure_args, env):
        build = os.path.join(self.folder.name, name)
        run([OPTS.cmake, "-S", OPTS.consumer, "-B", build] + configure_args, env=env)
        run([OPTS.cmake, "--build", build], env=env)
        out = run([os.path.join(build, "consumer")],
                  env=clean_env(PURLANE_VIRTUAL_MODULE=self.module))
        return dict(line.split("=", 1) for line in out.splitlines())

    def check_consumer(self, result):
        self.assertEqual(os.path.realpath(result["library"]),
                         os.path.realpath(self.path("lib/libPurlane.so." + OPTS.version)))
        # never connected: disconnect has nothing to close, the commands fail
        self.assertEqual((result["disconnect"], result["read"], result["serial"]), ("0", "0", "0"))
        if OPTS.backend != "virtual":
            self.assertEqual(result["connect"], "0")

    def test_find_package_consumer(self):
        result = self.consumer("find-package", ["-DCMAKE_PREFIX_PATH=" + self.prefix], clean_env())
        self.check_consumer(result)

    def test_pkg_config_consumer(self):
        env = clean_env(PKG_CONFIG_PATH=self.path("lib", "pkgconfig"))
        self.assertEqual(run(["pkg-config", "--modversion", "purlane"], env=env).strip(), OPTS.version)
        result = self.consumer("pkg-config", ["-DUSE_PKG_CONFIG=ON"], env)
        self.check_consumer(result)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--consumer", required=True)
    parser.add_argument("--version", required=True, help="the library's version, x.y.z")
    parser.add_argument("--backend", default="hidapi")
    OPTS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
