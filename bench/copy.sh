#!/usr/bin/env bash
# The copy benchmark: Quorvel's fan-out copy against the usual ways of backing up a card to two drives,
# measured side by side in interleaved rounds on real file systems (run as root, by hand).
#
#   sudo bench/copy.sh [ext4|tmpfs] [rounds]
#
# ext4 (default): the card on tmpfs, each drive an ext4 image on a loop device with direct I/O, so
# reads after a cache drop really go to the "device" (the images share the machine's one disk).
# tmpfs: all three on tmpfs, which takes the devices out and leaves the CPU cost. See bench/rig.sh.
#
# Two data sets: one big file (BIG_MIB, default 2048) and a card of FILES files of FILE_MIB MiB
# (default 400 x 5); SETS=card (or SETS=file) measures only one of them. Workflows, all to both
# drives unless said otherwise:
#   fanout+verify  copy_bench fanout --verify: read once, write both, sync, rename, read both back
#   fanout         the same without reading back
#   manual         cp to drive 1, cp to drive 2, sync, drop caches, xxh128sum of source and both copies
#   pcp            two cp at once, one per drive, then sync
#   tee            tee into both drives, sync
#   cp1, cp2       one cp to drive 1 (or 2), sync
#   base_fanout, base_fanout_verify
#                  (only when BASE_BUILD names another build tree) fanout and fanout+verify of that
#                  build's copy_bench, so that a change is measured against what it changes in the
#                  same rounds: BASE_BUILD=/path/to/build
# The caches are dropped before every workflow. Prints the median time and throughput of each, and
# the same-round ratios as min / median / max over the rounds (default 5).
set -euo pipefail

MODE=${1:-ext4}
ROUNDS=${2:-5}
BIG_MIB=${BIG_MIB:-2048}
FILES=${FILES:-400}
FILE_MIB=${FILE_MIB:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
source "$ROOT/bench/rig.sh"
# Built every time unless a binary is named: a copy_bench left from an earlier checkout would measure
# the copy engine as it was then.
if [ -z "${BENCH:-}" ]; then
  BENCH=$BUILD/bench/copy_bench
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target copy_bench -j 4 >/dev/null
fi
WORKFLOWS="fanout_verify fanout manual pcp tee cp1 cp2"
AB_RATIOS=()
if [ -n "${BASE_BUILD:-}" ]; then
  cmake --build "$BASE_BUILD" --target copy_bench -j 4 >/dev/null
  BASE_BENCH=$BASE_BUILD/bench/copy_bench
  WORKFLOWS="$WORKFLOWS base_fanout_verify base_fanout"
  AB_RATIOS=("fanout/base_fanout=this build against $BASE_BUILD"
             "fanout_verify/base_fanout_verify=the same, verified")
fi

CARD_MIB=$(( BIG_MIB + FILES * FILE_MIB ))
DRIVE_MIB=$(( (BIG_MIB > FILES * FILE_MIB ? BIG_MIB : FILES * FILE_MIB) * 11 / 10 + 256 ))
mount_rig $(( CARD_MIB * 11 / 10 + 256 )) $DRIVE_MIB

echo "setting up: one file of $BIG_MIB MiB and a card of $FILES files of $FILE_MIB MiB ($MODE)" >&2
mkdir -p "$CARD/big" "$CARD/DCIM/100CANON"
SETS=${SETS:-file card}
[[ " $SETS " == *" file "* ]] && head -c $(( BIG_MIB * 1024 * 1024 )) /dev/urandom > "$CARD/big/BIG.MOV"
for i in $(seq -w 1 "$FILES"); do
  head -c $(( FILE_MIB * 1024 * 1024 )) /dev/urandom > "$CARD/DCIM/100CANON/IMG_$i.CR3"
done

wf_fanout_verify() { "$BENCH" fanout --verify "$1" "$D1/x" "$D2/x" >> "$WORK/verify.log"; }
wf_fanout() { "$BENCH" fanout "$1" "$D1/x" "$D2/x" >> "$WORK/fanout.log"; }
wf_base_fanout_verify() { "$BASE_BENCH" fanout --verify "$1" "$D1/x" "$D2/x" > /dev/null; }
wf_base_fanout() { "$BASE_BENCH" fanout "$1" "$D1/x" "$D2/x" > /dev/null; }

# A warm-up round that is not counted: the first touches of freshly freed memory are slow.
run_one warmup "$CARD/DCIM/100CANON" fanout 0
run_one warmup "$CARD/DCIM/100CANON" cp1 0

declare -A SOURCES=([file]="$CARD/big/BIG.MOV" [card]="$CARD/DCIM/100CANON")
declare -A BYTES=([file]=$(( BIG_MIB * 1024 * 1024 )) [card]=$(( FILES * FILE_MIB * 1024 * 1024 )))
for ds in $SETS; do
  : > "$WORK/fanout-$ds.log"
  : > "$WORK/verify-$ds.log"
  ln -sf "$WORK/fanout-$ds.log" "$WORK/fanout.log"
  ln -sf "$WORK/verify-$ds.log" "$WORK/verify.log"
  # shellcheck disable=SC2086
  run_rounds "$ds" "${SOURCES[$ds]}" "$ROUNDS" $WORKFLOWS
done

# most_added LOG: the most resident memory (KiB) any run of copy_bench in LOG added to what its
# process held before copying.
most_added() {
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } d = f["peak_rss_kib"] - f["base_rss_kib"]; if (d > m) m = d }
       END { printf "%d", m }' "$1"
}

HASH_SPEEDS=$("$BENCH" hashspeed)
HASH_GIBPS=$(sed -n 's/^gibps=\([0-9.]*\).*/\1/p' <<< "$HASH_SPEEDS")
XXH64_GIBPS=$(sed -n 's/.* xxh64_gibps=\([0-9.]*\).*/\1/p' <<< "$HASH_SPEEDS")
echo
echo "mode $MODE, $ROUNDS rounds; MB/s are source bytes (1 MB = 10^6 bytes) per second"
for ds in $SETS; do
  summary "$ds" "${BYTES[$ds]}" \
    "manual/fanout_verify=goal >= 1.6x" \
    "fanout_verify/pcp=verified against parallel cp + sync" \
    "fanout/max:cp1,cp2=goal <= 1.15x the slower single cp" \
    "fanout/pcp=" \
    "tee/fanout=" \
    "${AB_RATIOS[@]}"
  # Hashing's share: the time the copier's hashes (XXH3-128 and XXH64) take for these bytes in this
  # process, over the fan-out's time.
  awk -v ds="$ds" -v bytes="${BYTES[$ds]}" -v g="$HASH_GIBPS" -F'\t' '
    $1 == ds && $2 == "fanout" { v[++n] = 100 * bytes / (g * 1073741824) / ($4 / 1e9) }
    END { for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
          printf "  hashing / fanout             %.1f %%  (min %.1f, max %.1f; XXH3-128 + XXH64 at %.1f GiB/s; goal < 5 %%)\n", v[int((n + 1) / 2)], v[1], v[n], g }' "$RESULTS"
  # The same for XXH64 alone; both hashes run beside the reads, so their cost is CPU time on another
  # thread, and what the copy pays is the time its reads waited on them (copy_bench's hash_wait_s).
  awk -v ds="$ds" -v bytes="${BYTES[$ds]}" -v g="$XXH64_GIBPS" -F'\t' '
    $1 == ds && $2 == "fanout" { v[++n] = 100 * bytes / (g * 1073741824) / ($4 / 1e9) }
    END { for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
          printf "  XXH64 / fanout               %.1f %%  (min %.1f, max %.1f; at %.1f GiB/s; goal < 3 %%)\n", v[int((n + 1) / 2)], v[1], v[n], g }' "$RESULTS"
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } if (f["seconds"] > 0) v[++n] = 100 * f["hash_wait_s"] / f["seconds"] }
       END { for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
             printf "  reads waiting on hashing     %.2f %%  (min %.2f, max %.2f) of the fan-out'"'"'s time\n", v[int((n + 1) / 2)], v[1], v[n] }' "$WORK/fanout-$ds.log"
  # The copy engine's memory: peak resident memory less what the process held before copying.
  echo "  the copy engine added at most $(most_added "$WORK/fanout-$ds.log") KiB of resident memory (goal <= 20 MiB)"
  # copy_bench's verified fan-out reads every copy back on four finishing threads, each read-back
  # with a buffer of its own (the program's backups share one per drive): its memory is the bench's.
  echo "  copy_bench fanout --verify added at most $(most_added "$WORK/verify-$ds.log") KiB (its own read-backs: a 4 MiB buffer each, up to 8 at once)"
done
