#!/bin/sh
# Runs one fuzz target for a bounded time, starting from its committed seeds: what it finds on the
# way goes to a scratch corpus that is thrown away, a crashing input to the artifacts folder. Exits
# with the target's status, so a crash, a leak or an input that hangs fails the test.
#   fuzz/run.sh TARGET SEEDS ARTIFACTS [SECONDS]
set -u
target=$1
seeds=$2
artifacts=$3
seconds=${4:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fuzz-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/$(basename "$target")-" "$work" "$seeds"
status=$?
[ $status -ne 0 ] && echo "run.sh: the crashing input is in $artifacts/ (reproduce: $target <file>)" >&2
exit $status
