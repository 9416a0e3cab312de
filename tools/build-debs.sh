#!/usr/bin/env bash
# build-debs.sh [<output folder>]: builds the Debian packages, and nothing
# else, with only the build dependencies that debian/control names.
#
#   1. installs what is missing of dpkg-dev and build-essential, then the
#      Build-Depends (`apt-get build-dep` on the tree);
#   2. copies the tree (tracked files and new ones that git does not ignore;
#      without git, everything but build/) to <output>/purlane-<version>/;
#   3. runs `dpkg-buildpackage -us -uc -b` there.
#
# The .debs, .changes and .buildinfo land in <output> (default build/deb);
# nothing is written elsewhere in the tree. The whole log is <output>/build.log.
# Install what you need from them with apt, e.g.
#   apt install ./build/deb/libpurlane1_*.deb ./build/deb/purlane_*.deb
# Needs root or sudo only when something is missing.
set -euo pipefail
# The system's programs only: a Python or compiler of the user's own (pyenv,
# /usr/local) must neither build the packages nor stand in for them.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$(mkdir -p "${1:-$root/build/deb}" && cd "${1:-$root/build/deb}" && pwd)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

say() { printf '\n--- %s (%s)\n' "$*" "$(date +%T)"; }

apt_updated=0
apt_update() { [ $apt_updated -eq 1 ] || { $SUDO apt-get update -q >/dev/null; apt_updated=1; }; }

# What every Debian package build needs (build-essential is implied by
# every Build-Depends).
missing=()
for p in dpkg-dev build-essential; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
src=$out/purlane-$upstream

say "source tree $src"
rm -rf "$src" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # What cmake -S . sees, minus what git ignores (build trees); a tracked
  # file deleted in the working tree is left out.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$src"
fi

if ! (cd "$src" && dpkg-checkbuilddeps) >"$out/builddeps.log" 2>&1; then
  say "installing the build dependencies"
  sed 's/^/  /' "$out/builddeps.log"
  apt_update
  $SUDO apt-get build-dep -y -q --no-install-recommends "$src"
fi

say "dpkg-buildpackage -us -uc -b"
start=$SECONDS
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  echo "the package build failed; the whole log is $out/build.log" >&2
  exit 1
fi
echo "built in $((SECONDS - start)) s, in $out:"
(cd "$out" && ls -1 ./*.deb)
