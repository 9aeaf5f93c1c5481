#!/usr/bin/env bash
# The ingest benchmark: a whole ingest against the bare copy engine on the same files, and the
# throughput of a card of many small files, on two drives that are separate file systems (run as
# root, by hand):
#
#   sudo bench/ingest.sh [ext4|tmpfs] [rounds]
#
# ext4 (default): each drive an ext4 image on a loop device attached with direct I/O; tmpfs: two
# tmpfs mounts. The card is a folder on a third mount of the same kind.
set -euo pipefail
MODE=${1:-ext4}
ROUNDS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
[ "$(id -u)" = 0 ] || { echo "ingest.sh: run as root (it mounts file systems)" >&2; exit 1; }
cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target ingest_bench card_report_bench -j "$(nproc)" >/dev/null

WORK=$(mktemp -d /tmp/ingest-bench.XXXXXX)
MOUNTS=()
LOOPS=()
cleanup() {
  set +e
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  for l in "${LOOPS[@]}"; do losetup -d "$l"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mount_fs() {  # mount_fs NAME SIZE_MIB
  local dir=$WORK/$1
  mkdir -p "$dir"
  if [ "$MODE" = tmpfs ]; then
    mount -t tmpfs -o size=$2m tmpfs "$dir"
  else
    truncate -s $2M "$WORK/$1.img"
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$WORK/$1.img"
    local loop
    loop=$(losetup --direct-io=on -f --show "$WORK/$1.img")
    LOOPS+=("$loop")
    mount "$loop" "$dir"
  fi
  MOUNTS+=("$dir")
}
mount_fs card 3072
mount_fs drive1 6144
mount_fs drive2 6144
echo "== 400 files of 5 MiB ($MODE)"
"$BUILD/bench/ingest_bench" "$WORK/card/big" "$WORK/drive1" "$WORK/drive2" 400 5120 "$ROUNDS"
echo "== 5000 files of 20 KiB ($MODE)"
"$BUILD/bench/ingest_bench" "$WORK/card/small" "$WORK/drive1" "$WORK/drive2" 5000 20 "$ROUNDS"
echo "== scanning and inspecting cards of many files"
"$BUILD/bench/card_report_bench" "$WORK/card" 2000 20000
