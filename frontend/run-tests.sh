#!/bin/sh
# The front end's checks, for CTest: the type check, then the unit tests. Prints a closing
# "N passed, N failed" line that CI reads.
set -u
cd "$(dirname "$0")"
exec 9>.install.lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error || exit 1
  touch node_modules/.package-lock.json
fi
exec 9>&-
passed=0
failed=0
if node_modules/.bin/svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
report=$(mktemp)
node_modules/.bin/vitest run --reporter=default --reporter=json --outputFile.json="$report"
status=$?
if [ -s "$report" ]; then
  p=$(node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(r.numPassedTests)' "$report")
  f=$(node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(r.numFailedTests)' "$report")
  passed=$((passed + p))
  failed=$((failed + f))
elif [ $status -ne 0 ]; then
  failed=$((failed + 1))
fi
rm -f "$report"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ] && [ $status -eq 0 ]
