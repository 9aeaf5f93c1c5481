#!/bin/sh
# The end-to-end tests of the front end, for CTest: the built program in serve mode, driven by
# Chromium along the user's paths. Screenshots of every screen and dialog, light and dark, at three
# window sizes, go to the folder given; each is checked with axe-core once per scheme. Prints a
# closing "N passed, N failed" line that CI reads; exit 77 (skipped) without root or without Chromium.
#   run-e2e.sh <quorvel binary> <screenshot folder> [playwright test arguments…]
# By hand, for example only the card tests: frontend/run-e2e.sh build/quorvel build/artifacts/ui cards
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 <quorvel binary> <screenshot folder> [playwright test arguments…]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the end-to-end tests mount test drives and cards, which needs root"
  exit 77
fi
if [ ! -x "$1" ]; then
  echo "no program at $1: build it first"
  echo "0 passed, 1 failed"
  exit 1
fi
bin=$(realpath "$1")
mkdir -p "$2"
shots=$(realpath "$2")
shift 2
cd "$(dirname "$0")"

chromium=${QUORVEL_CHROMIUM:-/usr/lib/chromium/chromium}
if [ ! -x "$chromium" ]; then
  echo "skipped: no Chromium at $chromium (install Debian's chromium, or set QUORVEL_CHROMIUM)"
  exit 77
fi

exec 9>.install.lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error || exit 1
  touch node_modules/.package-lock.json
fi
exec 9>&-

# Failure screenshots and traces stay beside the screenshot folder, in this build tree.
failures="$(dirname "$shots")/e2e-failures"
report=$(mktemp /tmp/quorvel-e2e-report-XXXXXX.json)
QUORVEL_BIN="$bin" QUORVEL_CHROMIUM="$chromium" QUORVEL_E2E_SHOTS="$shots" QUORVEL_E2E_OUT="$failures" \
  QUORVEL_E2E_REPORT="$report" node_modules/.bin/playwright test "$@"
status=$?
counts=$(node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).stats;
  console.log(s.expected + s.flaky, s.unexpected, s.skipped);' "$report" 2>/dev/null)
rm -f "$report"
set -- $counts
passed=${1:-0}
failed=${2:-0}
skipped=${3:-0}
# A run that broke before reporting (a bad configuration, a crash) still counts as a failure.
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "screenshots: $shots"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
