#!/usr/bin/env bash
# Packs a built Windows tree of Purlane into a zip for users:
#   bin/Purlane.dll, bin/purlane.exe, bin/Odrin.exe (when the build has it),
#   lib/libPurlane.dll.a (MinGW), lib/Purlane.lib (MSVC), include/purlane.h,
#   include/purlane_decl.h, include/purlane_modules.h, include/purlane.hpp,
#   and the CMake package and pkg-config file;
#   python/: the Python package purlane (pure Python over Purlane.dll, see
#   python/README.md).
# The contents are what `cmake --install` puts in a prefix; the zip holds one
# folder named after it.
#
# Usage: tools/package-windows.sh <build-dir> <out.zip>
# The build must be done first (cmake --build <build-dir>).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <build-dir> <out.zip>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=$2
case "$out" in /*) ;; *) out=$PWD/$out ;; esac

if [ ! -f "$build/Purlane.dll" ]; then
  echo "$0: $build/Purlane.dll not found: build a Windows tree first (cmake/mingw-*.cmake)" >&2
  exit 1
fi

name=$(basename "$out" .zip)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/$name" >/dev/null
for f in bin/Purlane.dll bin/purlane.exe lib/libPurlane.dll.a lib/Purlane.lib include/purlane.h include/purlane_decl.h \
    include/purlane_modules.h include/purlane.hpp; do
  if [ ! -f "$stage/$name/$f" ]; then
    echo "$0: $f missing from the install tree of $build" >&2
    exit 1
  fi
done

# The Python package as in the source tree: pip installs it from python/,
# or python/src goes on PYTHONPATH.
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$stage/$name/python"
cp "$root/bindings/python/pyproject.toml" "$root/bindings/python/README.md" "$stage/$name/python/"
mkdir -p "$stage/$name/python/backend" "$stage/$name/python/src/purlane"
cp "$root/bindings/python/backend/purlane_backend.py" "$stage/$name/python/backend/"
cp "$root"/bindings/python/src/purlane/*.py "$root/bindings/python/src/purlane/py.typed" \
  "$stage/$name/python/src/purlane/"

rm -f "$out"
(cd "$stage" && zip -qrX "$out" "$name")
echo "$out:"
(cd "$stage" && find "$name" -type f | sort | sed 's/^/  /')
