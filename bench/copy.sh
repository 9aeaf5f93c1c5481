#!/usr/bin/env bash
# The copy benchmark: Quorvel's fan-out copy against the usual ways of backing up a card to two drives,
# measured side by side in interleaved rounds on real file systems (run as root, by hand).
#
#   sudo bench/copy.sh [ext4|tmpfs] [rounds]
#
# ext4 (default): a card and two drives, each an ext4 image on a loop device attached with direct I/O,
# so reads after a cache drop really go to the "device" (the images share the machine's one disk).
# tmpfs: the same on three tmpfs mounts, which takes the devices out and leaves the CPU cost.
#
# Two data sets: one big file (BIG_MIB, default 2048) and a card of FILES files of FILE_MIB MiB
# (default 400 x 5). Workflows, all to both drives unless said otherwise:
#   fanout+verify  copy_bench fanout --verify: read once, write both, sync, rename, read both back
#   fanout         the same without reading back
#   manual         cp to drive 1, cp to drive 2, sync, drop caches, xxh128sum of source and both copies
#   tee            tee into both drives, sync
#   cp             one cp to drive 1, sync
# The caches are dropped before every workflow, so each reads the card from its device. Prints the
# median time and throughput of each, and the medians of the same-round ratios.
set -euo pipefail

MODE=${1:-ext4}
ROUNDS=${2:-3}
BIG_MIB=${BIG_MIB:-2048}
FILES=${FILES:-400}
FILE_MIB=${FILE_MIB:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
BENCH=${BENCH:-$BUILD/bench/copy_bench}

[ "$(id -u)" = 0 ] || { echo "copy.sh: run as root (it mounts file systems)" >&2; exit 1; }
case $MODE in ext4|tmpfs) ;; *) echo "usage: $0 [ext4|tmpfs] [rounds]" >&2; exit 2 ;; esac
for tool in xxh128sum tee cp losetup mkfs.ext4; do
  command -v $tool >/dev/null || { echo "copy.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x "$BENCH" ]; then
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target copy_bench -j "$(nproc)" >/dev/null
fi

WORK=$(mktemp -d /tmp/copy-bench.XXXXXX)
MOUNTS=()
LOOPS=()
cleanup() {
  set +e
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  for l in "${LOOPS[@]}"; do losetup -d "$l"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# mount_drive NAME SIZE_MIB: a fresh file system at $WORK/NAME.
mount_drive() {
  local name=$1 mib=$2 dir=$WORK/$1
  mkdir -p "$dir"
  if [ "$MODE" = tmpfs ]; then
    mount -t tmpfs -o size=${mib}m tmpfs "$dir"
  else
    truncate -s ${mib}M "$WORK/$name.img"
    # Initialised up front, so that no background initialisation competes with the runs.
    mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$WORK/$name.img"
    local loop
    loop=$(losetup --find --show --direct-io=on "$WORK/$name.img")
    LOOPS+=("$loop")
    mount "$loop" "$dir"
  fi
  MOUNTS+=("$dir")
}

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now_ns() { date +%s%N; }

CARD_MIB=$(( BIG_MIB + FILES * FILE_MIB ))
DRIVE_MIB=$(( (BIG_MIB > FILES * FILE_MIB ? BIG_MIB : FILES * FILE_MIB) * 11 / 10 + 256 ))
mount_drive card $(( CARD_MIB * 11 / 10 + 256 ))
mount_drive d1 $DRIVE_MIB
mount_drive d2 $DRIVE_MIB
CARD=$WORK/card D1=$WORK/d1 D2=$WORK/d2

echo "setting up: one file of $BIG_MIB MiB and a card of $FILES files of $FILE_MIB MiB ($MODE)" >&2
mkdir -p "$CARD/big" "$CARD/DCIM/100CANON"
head -c $(( BIG_MIB * 1024 * 1024 )) /dev/urandom > "$CARD/big/BIG.MOV"
for i in $(seq -w 1 "$FILES"); do
  head -c $(( FILE_MIB * 1024 * 1024 )) /dev/urandom > "$CARD/DCIM/100CANON/IMG_$i.CR3"
done
sync

# copy_to SRC DIR: cp of a file or of a folder's content into DIR.
copy_to() { if [ -d "$1" ]; then cp -r "$1"/. "$2/"; else cp "$1" "$2/"; fi; }

# Each workflow copies $1 (a file or a folder) into $D1/x and $D2/x.
wf_fanout_verify() { "$BENCH" fanout --verify "$1" "$D1/x" "$D2/x" >> "$WORK/fanout.log"; }
wf_fanout() { "$BENCH" fanout "$1" "$D1/x" "$D2/x" >> "$WORK/fanout.log"; }
wf_manual() {
  copy_to "$1" "$D1/x"
  copy_to "$1" "$D2/x"
  sync
  echo 3 > /proc/sys/vm/drop_caches
  find "$1" "$D1/x" "$D2/x" -type f -print0 | xargs -0 xxh128sum > /dev/null
}
wf_tee() {
  if [ -d "$1" ]; then
    local f
    (cd "$1" && find . -type f | sort) | while read -r f; do
      mkdir -p "$D1/x/$(dirname "$f")" "$D2/x/$(dirname "$f")"
      tee "$D1/x/$f" < "$1/$f" > "$D2/x/$f"
    done
  else
    tee "$D1/x/$(basename "$1")" < "$1" > "$D2/x/$(basename "$1")"
  fi
  sync
}
wf_cp() {
  copy_to "$1" "$D1/x"
  sync
}

WORKFLOWS=(fanout_verify fanout manual tee cp)
RESULTS=$WORK/results.tsv
: > "$RESULTS"

run() {  # run DATASET SOURCE WORKFLOW ROUND
  rm -rf "$D1/x" "$D2/x"
  mkdir -p "$D1/x" "$D2/x"
  drop_caches
  local t0 t1
  t0=$(now_ns)
  "wf_$3" "$2"
  t1=$(now_ns)
  echo -e "$1\t$3\t$4\t$(( t1 - t0 ))" >> "$RESULTS"
}

# A warm-up round that is not counted: the first touches of freshly freed memory are slow.
run warmup "$CARD/DCIM/100CANON" fanout 0
run warmup "$CARD/DCIM/100CANON" cp 0

declare -A SOURCES=([file]="$CARD/big/BIG.MOV" [card]="$CARD/DCIM/100CANON")
declare -A BYTES=([file]=$(( BIG_MIB * 1024 * 1024 )) [card]=$(( FILES * FILE_MIB * 1024 * 1024 )))
for r in $(seq 1 "$ROUNDS"); do
  for ds in file card; do
    # Rotate the order each round so that no workflow always runs first or last.
    n=${#WORKFLOWS[@]}
    for k in $(seq 0 $(( n - 1 ))); do
      wf=${WORKFLOWS[$(( (k + r) % n ))]}
      run "$ds" "${SOURCES[$ds]}" "$wf" "$r"
      echo "round $r $ds $wf done" >&2
    done
  done
done

HASH_GIBPS=$("$BENCH" hashspeed | sed -n 's/^gibps=\([0-9.]*\).*/\1/p')
# Peak RSS of the copier process on the big file (fan-out with verification).
RSS_KIB=$(grep "files=1 " "$WORK/fanout.log" | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' | sort -n | tail -1)
RSS_CARD_KIB=$(grep -v "files=1 " "$WORK/fanout.log" | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' | sort -n | tail -1)
BASE_RSS_KIB=$(sed -n 's/.*base_rss_kib=\([0-9]*\).*/\1/p' "$WORK/fanout.log" | sort -n | tail -1)

echo
echo "mode $MODE, $ROUNDS rounds, medians; MB/s are source bytes (1 MB = 10^6 bytes) per second"
awk -v hash_gibps="$HASH_GIBPS" -v bfile="${BYTES[file]}" -v bcard="${BYTES[card]}" \
    -v rss="$RSS_KIB" -v rsscard="$RSS_CARD_KIB" -v rssbase="$BASE_RSS_KIB" -F'\t' '
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
$1 != "warmup" { t[$1, $2, $3] = $4 / 1e9; times[$1, $2] = times[$1, $2] " " $4 / 1e9; rounds[$3] = 1 }
END {
  split("fanout_verify fanout manual tee cp", wfs, " ")
  split("file card", dss, " ")
  for (d = 1; d <= 2; d++) {
    ds = dss[d]; bytes = ds == "file" ? bfile : bcard
    printf "\n%s (%.0f MB)\n", ds, bytes / 1e6
    for (w = 1; w <= 5; w++) {
      m = median(times[ds, wfs[w]])
      printf "  %-14s %8.2f s %8.1f MB/s\n", wfs[w], m, bytes / 1e6 / m
    }
    sv = ""; sc = ""; st = ""; sh = ""
    for (r in rounds) {
      sv = sv " " t[ds, "manual", r] / t[ds, "fanout_verify", r]
      sc = sc " " t[ds, "fanout", r] / t[ds, "cp", r]
      st = st " " t[ds, "tee", r] / t[ds, "fanout", r]
      sh = sh " " (bytes / (hash_gibps * 1073741824)) / t[ds, "fanout", r]
    }
    printf "  manual / fanout+verify   %.2fx   (goal >= 1.5x)\n", median(sv)
    printf "  fanout / cp to one drive %.2fx   (goal <= 1.10x)\n", median(sc)
    printf "  tee / fanout             %.2fx\n", median(st)
    printf "  hashing / fanout         %.1f %%  (XXH3-128 at %.1f GiB/s in process; goal < 5 %%)\n", 100 * median(sh), hash_gibps
  }
  printf "\npeak RSS of the copier process: %d KiB on the big file, %d KiB on the card;\n", rss, rsscard
  printf "  %d KiB of it before the first copy (program and libraries); the copy engine added %d KiB and %d KiB (goal < 20 MiB)\n", rssbase, rss - rssbase, rsscard - rssbase
}' "$RESULTS"
