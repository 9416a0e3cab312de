#!/bin/sh
# Runs the Node.js package's tests: its declarations checked by tsc against
# types.ts, then node's own test runner. First installs the dependencies
# (koffi, prebuilt: no compiler; typescript and Node's types for the check)
# with npm ci when node_modules is missing or older than the lock file.
# The tests include installing the package into a scratch app (install.test.js).
# Usage: run-node-tests.sh NODE NPM PACKAGE-DIR TEST-DIR
set -u
node=$1 npm=$2 package=$3 tests=$4

stamp=$package/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ "$package/package-lock.json" -nt "$stamp" ]; then
  echo "npm ci in $package"
  # koffi's install script would only check its prebuilt binary, which its
  # platform package brings: skip it, as npm 11 does by default.
  if ! (cd "$package" && "$npm" ci --ignore-scripts --no-audit --no-fund); then
    echo "npm ci failed in $package: is the npm registry reachable?" >&2
    exit 1
  fi
fi

echo "tsc: index.d.ts against types.ts"
"$node" "$package/node_modules/typescript/bin/tsc" --noEmit --strict --target es2022 \
  --module commonjs --types node --typeRoots "$package/node_modules/@types" "$tests/types.ts" || exit 1

# install.test.js installs the package into a scratch app with this npm
export PURLANE_TEST_NPM="$npm"
exec "$node" --test "$tests"/*.test.js
