#!/bin/sh
# The web panel in a real headless Chromium (panel_test.mjs), with its npm
# packages installed here on first use. Exits 77 (skipped) only when Node.js,
# Chromium or mosquitto is not installed.
#   run-panel-test.sh --purlaned P --vm V --virtual-dir D [--screenshot FILE]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIP: Node.js and npm are not installed (tools/install-deps.sh native)"; exit 77
fi
chromium=${PURLANE_CHROMIUM:-$(command -v chromium || true)}
if [ -z "$chromium" ]; then
  echo "SKIP: chromium is not installed (tools/install-deps.sh browser)"; exit 77
fi
if ! command -v mosquitto >/dev/null 2>&1 && [ ! -x /usr/sbin/mosquitto ]; then
  echo "SKIP: mosquitto is not installed (tools/install-deps.sh native)"; exit 77
fi
# Several build trees may run this at once: one installs, the others wait.
(
  flock 9
  if [ ! -d "$here/node_modules/puppeteer-core" ]; then
    (cd "$here" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
) 9>"$here/.npm-lock"
PURLANE_CHROMIUM=$chromium exec node "$here/panel_test.mjs" "$@"
