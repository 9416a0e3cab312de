#!/usr/bin/env bash
# Builds the Debian packages from debian/, checks them with lintian, installs
# them on this machine and uses them as a user would; purges them at the end.
#
#   1. copies the tree (tracked files and new ones that git does not ignore)
#      to build/deb/purlane-<version>/ and runs `dpkg-buildpackage -b` there:
#      the .debs land in build/deb/, nothing is written elsewhere in the tree;
#   2. lintian on the .changes: fails on any error, shows the warnings;
#   3. installs the .debs with apt-get, then checks the installed files,
#      `purlane --help`, `purlane list` on the real library (no module here)
#      and on the virtual one (the packaging build's virtual/ folder, through
#      LD_LIBRARY_PATH, with purlane-vm adding a module to a temp state file),
#      `import purlane` in Python, a C consumer found with pkg-config and one
#      found with find_package(Purlane), a C++ one on purlane.hpp, purlaned's
#      user and group, and `systemd-analyze verify` on its unit;
#   4. purges the packages again (PURLANE_DEB_KEEP=1 leaves them installed).
#
# Needs root or sudo (apt-get). Exit status 0 when every check passed.
set -euo pipefail
# The system's programs only: a Python or compiler of the user's own (pyenv,
# /usr/local) must neither build the packages nor stand in for them.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$root/build/deb
packages=(libpurlane1 libpurlane-dev purlane python3-purlane)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
say() { printf '\n--- %s (%s)\n' "$*" "$(date +%T)"; }

# Tools for building, checking and using the packages (the build's own
# dependencies come from debian/control below).
want=(dpkg-dev fakeroot build-essential lintian cmake pkg-config systemd man-db)
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
apt_updated=0
apt_install() {
  if [ $apt_updated -eq 0 ]; then $SUDO apt-get update -q >/dev/null; apt_updated=1; fi
  $SUDO apt-get install -y -q --no-install-recommends "$@"
}
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
src=$out/purlane-$upstream
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

say "source tree $src"
mkdir -p "$out"
rm -rf "$src" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
# What cmake -S . sees, minus what git ignores (build trees); a tracked file
# deleted in the working tree is left out.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$src"

if ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  say "installing the build dependencies"
  [ $apt_updated -eq 1 ] || { $SUDO apt-get update -q >/dev/null; apt_updated=1; }
  $SUDO apt-get build-dep -y -q --no-install-recommends "$src"
fi

say "dpkg-buildpackage -us -uc -b"
start=$SECONDS
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  echo "the package build failed; the whole log is $out/build.log" >&2
  exit 1
fi
echo "built in $((SECONDS - start)) s:"
changes=$(ls "$out"/purlane_"${version}"_*.changes)
(cd "$out" && ls -1 ./*.deb)

say "lintian"
# --fail-on error: warnings are shown and reported, errors fail the run.
if lintian --fail-on error --info --display-level '>=warning' "$changes" >"$out/lintian.log" 2>&1; then
  pass "lintian: no error ($(grep -c '^W:' "$out/lintian.log" || true) warnings)"
else
  fail "lintian reports errors"
fi
cat "$out/lintian.log"

say "installing the packages"
installed_before=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'installed' && installed_before+=("$p")
done
# A same-version package left by an earlier run would not be replaced.
[ ${#installed_before[@]} -eq 0 ] || $SUDO apt-get purge -y -q "${installed_before[@]}" >/dev/null
had_user=0
getent passwd purlaned >/dev/null && had_user=1
cleanup() {
  [ -n "${PURLANE_DEB_KEEP:-}" ] && return
  say "purging the packages"
  $SUDO apt-get purge -y -q "${packages[@]}" >/dev/null || true
  # The service's user and group were made by this run: leave the machine
  # as it was (Debian keeps system users on purge).
  if [ $had_user -eq 0 ]; then
    if getent passwd purlaned >/dev/null; then $SUDO userdel purlaned || true; fi
    if getent group purlaned >/dev/null; then $SUDO groupdel purlaned || true; fi
    if getent group purlane >/dev/null; then $SUDO groupdel purlane || true; fi
  fi
}
trap cleanup EXIT
debs=()
for p in "${packages[@]}"; do debs+=("$out/${p}_${version}_"*.deb); done  # not the -dbgsym ones
apt_install "${debs[@]}" >"$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null)" = "$version" ] || fail "$p $version is not installed"
done

say "installed files"
for f in /usr/lib/"$ma"/libPurlane.so.1 /usr/lib/"$ma"/libPurlane.so /usr/include/purlane.h \
         /usr/include/purlane_modules.h /usr/include/purlane.hpp /usr/include/purlane_decl.h \
         /usr/lib/"$ma"/pkgconfig/purlane.pc /usr/lib/"$ma"/cmake/Purlane/PurlaneConfig.cmake \
         /usr/bin/purlane /usr/sbin/purlaned /usr/lib/udev/rules.d/70-purlane.rules \
         /lib/systemd/system/purlaned.service /usr/lib/sysusers.d/purlaned.conf \
         /etc/purlaned/purlaned.conf /usr/share/bash-completion/completions/purlane \
         /usr/share/man/man1/purlane.1.gz /usr/share/man/man8/purlaned.8.gz; do
  [ -e "$f" ] || fail "$f is missing"
done
# The virtual library is a build-tree tool, never packaged.
if dpkg -L "${packages[@]}" | grep -i virtual; then fail "a package holds a virtual-module file"; fi
# The programs find the library where ldconfig put it, without a RUNPATH.
for b in /usr/bin/purlane /usr/sbin/purlaned; do
  if readelf -d "$b" | grep -Eq 'R(UN)?PATH'; then fail "$b carries a library search path"; fi
  lib=$(env -u LD_LIBRARY_PATH ldd "$b" | awk '$1 == "libPurlane.so.1" {print $3}')
  [ "$(readlink -f "$lib")" = "$(readlink -f /usr/lib/"$ma"/libPurlane.so.1)" ] ||
    fail "$b loads libPurlane.so.1 from '$lib'"
done
[ $failures -eq 0 ] && pass "files in place"

say "the purlane tool"
work=$(mktemp -d)
trap 'rm -rf "$work"; cleanup' EXIT
run_user() { env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH -u PURLANE_LIBRARY "$@"; }
if run_user purlane --help | grep -q '^usage: purlane'; then pass "purlane --help"; else fail "purlane --help"; fi
# The packaged (real) library on a machine without a module: an empty list.
rc=0; listing=$(run_user purlane --json list 2>&1) || rc=$?
if [ $rc -eq 0 ] && [ "$(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])["modules"]))' "$listing")" = 0 ]; then
  pass "purlane list on the real library: no module"
else
  fail "purlane --json list on the real library (exit $rc): $listing"
fi
# The virtual module, from the packaging build's tree.
obj=$src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)  # dh_auto_configure's build folder
virtual=$obj/virtual
export PURLANE_VIRTUAL_MODULE=$work/module.txt
"$obj/cli/purlane-vm" add PRL-0042 >/dev/null || fail "purlane-vm add"
vm() { run_user env LD_LIBRARY_PATH="$virtual" "$@"; }
rc=0; listing=$(vm purlane list 2>&1) || rc=$?
if [ $rc -eq 0 ] && grep -q 'PRL-0042' <<<"$listing"; then
  pass "purlane list on the virtual module"
else
  fail "purlane list on the virtual module (exit $rc): $listing"
fi
if vm purlane --serial PRL-0042 on 2 >/dev/null &&
   [ "$(vm purlane --serial PRL-0042 read 2 2>&1)/$(vm purlane --serial PRL-0042 read 1 2>&1)" = on/off ]; then
  pass "purlane on 2, read 2 and 1 on the virtual module"
else
  fail "purlane on 2, read 2 and 1 on the virtual module"
fi

say "python3-purlane"
if got=$(cd "$work" && run_user python3 -c 'import purlane; print(purlane.__file__)') &&
   [[ $got == /usr/lib/python3/dist-packages/purlane/* ]]; then
  pass "import purlane ($got)"
else
  fail "import purlane: $got"
fi
got=$(cd "$work" && vm python3 -c \
  'import purlane; print(purlane.open(serial="PRL-0042").relay(2).is_on)' 2>&1) || true
if [ "$got" = True ]; then pass "purlane.open(serial=...).relay(2).is_on on the virtual module"
else fail "purlane.open(serial=...).relay(2).is_on on the virtual module: $got"; fi
got=$(cd "$work" && run_user python3 -c 'import purlane; print(len(purlane.list_modules()))' 2>&1) || true
if [ "$got" = 0 ]; then pass "purlane.list_modules() on the packaged library"
else fail "purlane.list_modules() on the packaged library: $got"; fi

say "consumers of libpurlane-dev"
consumer() { # name, cmake args...
  local name=$1; shift
  local b=$work/$name
  if ! run_user cmake -S "$root/tests/cli/consumer" -B "$b" "$@" >"$b.log" 2>&1 ||
     ! run_user cmake --build "$b" >>"$b.log" 2>&1; then
    cat "$b.log"; fail "consumer $name does not build"; return
  fi
  local got
  got=$(run_user "$b/consumer" | sed -n 's/^library=//p')
  if [ "$(readlink -f "$got")" = "$(readlink -f /usr/lib/"$ma"/libPurlane.so.1)" ]; then
    pass "consumer $name runs on the packaged library"
  else
    fail "consumer $name loaded '$got'"
  fi
}
consumer pkg-config -DUSE_PKG_CONFIG=ON
consumer find-package
[ "$(run_user pkg-config --modversion purlane)" = "$upstream" ] || fail "pkg-config --modversion purlane"
cat >"$work/hpp.cpp" <<'EOF'
#include <purlane.hpp>
#include <cstdio>
int main()
{
    std::error_code ec;
    purlane::Module m = purlane::Module::OpenFirst(ec);
    std::printf("%s\n", ec ? ec.message().c_str() : "open");
    return 0;
}
EOF
# shellcheck disable=SC2046 # pkg-config's words
if run_user g++ -std=c++20 -Wall -Wextra -Werror "$work/hpp.cpp" -o "$work/hpp" $(run_user pkg-config --cflags --libs purlane) &&
   vm "$work/hpp" | grep -qx open; then
  pass "C++ consumer of purlane.hpp opens the virtual module"
else
  fail "C++ consumer of purlane.hpp"
fi

say "purlaned"
if getent passwd purlaned >/dev/null && id -nG purlaned | tr ' ' '\n' | grep -qx purlane; then
  pass "user purlaned, in group purlane"
else
  fail "user purlaned or its group purlane missing"
fi
# Installed, not enabled: the tool's users get no service holding modules.
if [ -e /etc/systemd/system/multi-user.target.wants/purlaned.service ]; then
  fail "installing enabled purlaned.service"
fi
if run_user purlaned --help >/dev/null 2>&1; then pass "purlaned --help"; else fail "purlaned --help"; fi
# verify loads the unit with the installed system units, checks that
# ExecStart's program exists and that the man page it names is installed.
if SYSTEMD_LOG_LEVEL=notice systemd-analyze verify /lib/systemd/system/purlaned.service >"$work/verify.log" 2>&1 &&
   ! grep -q . "$work/verify.log"; then
  pass "systemd-analyze verify purlaned.service"
else
  cat "$work/verify.log"; fail "systemd-analyze verify purlaned.service"
fi

say "summary"
if [ $failures -eq 0 ]; then echo "debian: every check passed"; else echo "debian: $failures check(s) failed"; fi
[ $failures -eq 0 ]
