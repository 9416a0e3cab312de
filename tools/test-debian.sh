#!/usr/bin/env bash
# Builds the Debian packages from debian/ the documented way, checks them with
# lintian, installs them on this machine and uses them as a user would;
# purges them at the end.
#
#   1. tools/build-debs.sh: the build dependencies from debian/control and
#      `dpkg-buildpackage -us -uc -b` in a copy of the tree under build/deb/;
#      the .debs land in build/deb/, nothing is written elsewhere in the tree;
#   2. lintian on the .changes: fails on any error, shows the warnings;
#   3. installs the .debs with apt-get, then checks the installed files and
#      the packages' relations, `purlane --help`, `purlane list` on the real
#      library (no module here), the README's demo line
#      `purlane-demo purlane list` and more through purlane-demo (a module
#      added with purlane-vm, relays switched, Python, a C++ consumer, a
#      caller whose environment names the real library), `import purlane` in
#      Python, a C consumer found with pkg-config and one found with
#      find_package(Purlane), a C++ one on purlane.hpp, purlaned's user and
#      group, and `systemd-analyze verify` on its unit;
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
packages=(libpurlane1 libpurlane-dev purlane purlane-demo python3-purlane)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
say() { printf '\n--- %s (%s)\n' "$*" "$(date +%T)"; }

# Tools for checking and using the packages (building them is
# tools/build-debs.sh's, with only the build dependencies).
want=(lintian cmake g++ pkg-config systemd man-db)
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

"$root/tools/build-debs.sh" "$out"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes=$(ls "$out"/purlane_"${version}"_*.changes)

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
         /usr/share/man/man1/purlane.1.gz /usr/share/man/man8/purlaned.8.gz \
         /usr/bin/purlane-demo /usr/share/man/man1/purlane-demo.1.gz \
         /usr/lib/"$ma"/purlane/virtual/libPurlane.so.1 /usr/lib/"$ma"/purlane/virtual/purlane-vm; do
  [ -e "$f" ] || fail "$f is missing"
done
# The virtual library is purlane-demo's alone, in a folder that the loader
# never searches of its own accord.
others=()
for p in "${packages[@]}"; do [ "$p" = purlane-demo ] || others+=("$p"); done
if dpkg -L "${others[@]}" | grep -i -e virtual -e purlane-vm; then fail "a package other than purlane-demo holds a virtual-module file"; fi
if /sbin/ldconfig -p | grep -F "/purlane/"; then fail "ldconfig knows the virtual library"; fi
if dpkg-deb --ctrl-tarfile "$out/purlane-demo_${version}_"*.deb | tar -t | grep -E 'shlibs|symbols|triggers'; then
  fail "purlane-demo declares a public library"
fi
# Completion works only with bash-completion; apt installs recommendations.
dpkg-query -W -f='${Recommends}\n' purlane | grep -qw bash-completion ||
  fail "purlane does not recommend bash-completion"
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

say "the demo: purlane-demo"
# A new user: no state file yet, no PURLANE_VIRTUAL_MODULE.
home=$work/home
mkdir -p "$home"
as_new_user() { run_user env -u PURLANE_VIRTUAL_MODULE -u XDG_STATE_HOME HOME="$home" "$@"; }
demo() { as_new_user purlane-demo "$@"; }
state=$home/.local/state/purlane/demo-modules.txt
# The README's line.
rc=0; listing=$(demo purlane list 2>&1) || rc=$?
if [ $rc -eq 0 ] && grep -q 'VM-0001' <<<"$listing"; then
  pass "purlane-demo purlane list: $listing"
else
  fail "purlane-demo purlane list (exit $rc): $listing"
fi
if demo purlane-vm add PRL-0042 >/dev/null && grep -qx 'serial=PRL-0042' "$state"; then
  pass "purlane-demo purlane-vm add, in $state"
else
  fail "purlane-demo purlane-vm add, in $state"
fi
if demo purlane --serial PRL-0042 on 2 >/dev/null &&
   [ "$(demo purlane --serial PRL-0042 read 2 2>&1)/$(demo purlane --serial PRL-0042 read 1 2>&1)" = on/off ]; then
  pass "purlane-demo purlane on 2, then read 2 and 1"
else
  fail "purlane-demo purlane on 2, then read 2 and 1"
fi
# A caller whose environment names the real library still gets the
# simulated one, in the tool and in Python.
real=/usr/lib/$ma/libPurlane.so.1
rc=0; got=$(cd "$work" && as_new_user PURLANE_LIBRARY="$real" LD_LIBRARY_PATH=/usr/lib/"$ma" purlane-demo sh -c \
  'purlane --serial PRL-0042 read 2 && python3 -c "import purlane; print(purlane.open(serial=\"PRL-0042\").relay(2).is_on)"' 2>&1) || rc=$?
if [ $rc -eq 0 ] && [ "$got" = "$(printf 'on\nTrue')" ]; then
  pass "purlane-demo with PURLANE_LIBRARY and LD_LIBRARY_PATH naming the real library"
else
  fail "purlane-demo with PURLANE_LIBRARY and LD_LIBRARY_PATH naming the real library (exit $rc): $got"
fi
rc=0; got=$(demo 2>&1) || rc=$?
if [ $rc -eq 2 ] && grep -qF "$state" <<<"$got"; then pass "purlane-demo alone: usage, naming the state file"
else fail "purlane-demo alone (exit $rc): $got"; fi
# The man page's panel line, on a free port: both modules in the HTTP API.
# The service makes its token in the file named (the new user's home).
token=$home/purlaned-http-token
demo purlaned --mqtt-host off --http-listen 127.0.0.1:0 --http-token-file "$token" >"$work/purlaned.log" 2>&1 &
daemon=$!
got=$(python3 - "$work/purlaned.log" "$token" <<'EOF'
import json, re, sys, time, urllib.request
deadline = time.monotonic() + 30
url, serials = None, None
while time.monotonic() < deadline:
    if url is None:
        m = re.search(r"HTTP API and panel on (http://127\.0\.0\.1:\d+/)", open(sys.argv[1]).read())
        url = m and m.group(1)
    if url:
        token = open(sys.argv[2]).read().strip()
        request = urllib.request.Request(url + "api/modules", headers={"Authorization": "Bearer " + token})
        modules = json.load(urllib.request.urlopen(request, timeout=5))
        serials = sorted(m["serial"] for m in modules)
        if serials == ["PRL-0042", "VM-0001"]:
            break
    time.sleep(0.1)
print(url, serials)
EOF
) || true
kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true
if [[ $got == *"['PRL-0042', 'VM-0001']" ]]; then pass "purlane-demo purlaned: $got"
else fail "purlane-demo purlaned --mqtt-host off: $got"; cat "$work/purlaned.log"; fi

say "python3-purlane"
if got=$(cd "$work" && run_user python3 -c 'import purlane; print(purlane.__file__)') &&
   [[ $got == /usr/lib/python3/dist-packages/purlane/* ]]; then
  pass "import purlane ($got)"
else
  fail "import purlane: $got"
fi
got=$(cd "$work" && demo python3 -c \
  'import purlane; print(purlane.open(serial="PRL-0042").relay(2).is_on)' 2>&1) || true
if [ "$got" = True ]; then pass "purlane.open(serial=...).relay(2).is_on under purlane-demo"
else fail "purlane.open(serial=...).relay(2).is_on under purlane-demo: $got"; fi
got=$(cd "$work" && run_user python3 -c 'import purlane; print(len(purlane.list_modules()))' 2>&1) || true
if [ "$got" = 0 ]; then pass "purlane.list_modules() on the packaged library"
else fail "purlane.list_modules() on the packaged library: $got"; fi

say "consumers of libpurlane-dev"
consumer() { # name, cmake args...
  local name=$1; shift
  local b=$work/$name
  if ! run_user cmake -S "$root/tests/install/consumer" -B "$b" "$@" >"$b.log" 2>&1 ||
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
   demo "$work/hpp" | grep -qx open; then
  pass "C++ consumer of purlane.hpp opens a module under purlane-demo"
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
