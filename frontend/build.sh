#!/bin/sh
# Builds the front end into the folder given (the program embeds what is there). Installs the npm
# packages from package-lock.json first when node_modules is missing or older than the lock file.
# Several build trees may run this at once: the install is serialised by a lock on the folder.
set -eu
out="$1"
cd "$(dirname "$0")"
exec 9>.install.lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules/.package-lock.json
fi
exec 9>&-
exec node_modules/.bin/vite build --logLevel warn --emptyOutDir --outDir "$out"
