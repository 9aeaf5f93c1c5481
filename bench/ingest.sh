#!/usr/bin/env bash
# The ingest benchmark: whole backups the way the program makes them (StartBackup until
# "ingest:finished": every copy synced, renamed, its folder synced and read back past the cache)
# against the usual ways of copying a card to two drives, side by side in interleaved rounds (run as
# root, by hand):
#
#   sudo bench/ingest.sh [ext4|tmpfs] [rounds]
#
# ext4 (default): the card on tmpfs, each drive an ext4 image on a loop device with direct I/O;
# tmpfs: all three on tmpfs (the CPU's cost alone). See bench/rig.sh.
#
# Cards (SETS, default "c100x6m c400x5m big small"): 100 files of 6 MiB, 400 of 5 MiB, one file of
# 2 GiB, 3,000 files of 20 KB. Each is made on the card, measured ROUNDS times (default 5) and removed.
# SETS=none measures no card and goes straight to the card scans at the end.
# Workflows, all to both drives:
#   backup  ingest_bench backup: a whole backup with full verification, timed from StartBackup until
#           "ingest:finished" (what the program takes for a backup: the card's scan and rows, every
#           copy written, synced, renamed, its folder synced and read back, the outcomes stored);
#           the whole process (making its library and locations first, exiting) shows as
#           backup-process
#   pcp     two cp at once, one per drive, then sync (verifies nothing)
#   manual  cp to each drive, sync, drop caches, xxh128sum of the source and both copies
#   floor   floor_bench: the steps that make a copy verified done simply and nothing else (write,
#           sync in groups, rename, folder sync, read back past the cache), each drive on a thread
#           of its own: what verifying costs on the rig's drives, so backup/floor shows the program's
#           own cost (below 1 where the program overlaps the steps better)
#   base    (only when BASE_BUILD names another build tree) the backup of that build, so that a change
#           is measured against what it changes in the same rounds: BASE_BUILD=/path/to/build
# Then scanning and inspecting cards of 2,000 and 20,000 files (card_report_bench).
set -euo pipefail
MODE=${1:-ext4}
ROUNDS=${2:-5}
SETS=${SETS:-c100x6m c400x5m big small}
[ "$SETS" = none ] && SETS=
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BENCH=$BUILD/bench/ingest_bench
source "$ROOT/bench/rig.sh"
cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target ingest_bench card_report_bench floor_bench -j 4 >/dev/null

mount_rig 2560 2560

# backup_ns LINE: the nanoseconds of ingest_bench's "seconds=" line.
backup_ns() { sed -n 's/^seconds=\([0-9.]*\).*/\1/p' <<< "$1" | awk '{ printf "%.0f", $1 * 1e9 }'; }
# self_timed NAME PROGRAM...: a program that does its setup first and prints the time of what it
# measures as a "seconds=" line; that time is the workflow's. Its output goes to $WORK/NAME.log.
self_timed() {
  local name=$1 out
  shift
  out=$("$@") || echo "$name failed" >&2
  echo "$out" >> "$WORK/$name.log"
  WF_NS=$(backup_ns "$out")
}
wf_backup() { self_timed backup "$BENCH" backup "$1" "$D1/x" "$D2/x"; }
wf_floor() { self_timed floor "$BUILD/bench/floor_bench" "$1" "$D1/x" "$D2/x"; }
WORKFLOWS="backup pcp manual floor"
AB_RATIO=
if [ -n "${BASE_BUILD:-}" ]; then
  cmake --build "$BASE_BUILD" --target ingest_bench -j 4 >/dev/null
  wf_base() { self_timed base "$BASE_BUILD/bench/ingest_bench" backup "$1" "$D1/x" "$D2/x"; }
  WORKFLOWS="backup pcp manual floor base"
  AB_RATIO="backup/base=this build against $BASE_BUILD"
fi

# set_files NAME: files and bytes per file of a card.
set_files() {
  case $1 in
    c100x6m) echo "100 $(( 6 * 1024 * 1024 ))" ;;
    c400x5m) echo "400 $(( 5 * 1024 * 1024 ))" ;;
    big) echo "1 $(( 2048 * 1024 * 1024 ))" ;;
    small) echo "3000 20000" ;;
    *) echo "ingest.sh: unknown card $1" >&2; exit 2 ;;
  esac
}

# A warm-up that is not counted: the first touches of freshly freed memory are slow.
"$BENCH" makecard "$CARD/warmup" 20 $(( 4 * 1024 * 1024 ))
run_one warmup "$CARD/warmup" backup 0
run_one warmup "$CARD/warmup" pcp 0
rm -rf "$CARD/warmup"

for set in $SETS; do
  read -r files bytes < <(set_files "$set")
  echo "setting up $set: $files files of $bytes bytes ($MODE)" >&2
  "$BENCH" makecard "$CARD/$set" "$files" "$bytes"
  : > "$WORK/backup.log"
  # shellcheck disable=SC2086
  run_rounds "$set" "$CARD/$set" "$ROUNDS" $WORKFLOWS
  rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\) base_rss_kib=\([0-9]*\).*/\1 \2/p' "$WORK/backup.log" |
        awk '{ d = $1 - $2; if (d > m) m = d } END { print m + 0 }')
  summary "$set" $(( files * bytes )) \
    "backup/pcp=goal <= 1.35x (tmpfs: <= 1.15x; 3,000 small files: <= 3x)" \
    "manual/backup=goal >= 1.6x" \
    "floor/pcp=a plain verified backup against pcp: what verifying costs on these drives" \
    "backup/floor=the program against the plain verified backup" ${AB_RATIO:+"$AB_RATIO"}
  echo "  files/s of the backup: $(awk -v f="$files" '{ sub("seconds=", "", $1); print f / $1 }' "$WORK/backup.log" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')"
  echo "  the ingest added at most $rss KiB of resident memory (goal <= 20 MiB)"
  rm -rf "$CARD/$set"
done

echo
echo "== scanning and inspecting cards of many files"
"$BUILD/bench/card_report_bench" "$CARD" 2000 20000
