# The benchmarks' rig, sourced by copy.sh and ingest.sh (run as root, by hand): a card and two drives
# as separate file systems, timed workflows in interleaved rounds, and same-round ratios with their
# spread.
#
# Modes: ext4 puts each drive on an ext4 image attached to a loop device with direct I/O, so that
# reads after a cache drop really go to the "device" (the images share the machine's one disk), and
# the card on tmpfs, so that reading the card costs only memory; tmpfs puts all three on tmpfs, which
# takes the devices out and leaves the CPU cost.

[ "$(id -u)" = 0 ] || { echo "$(basename "$0"): run as root (it mounts file systems)" >&2; exit 1; }
case ${MODE:?} in ext4|tmpfs) ;; *) echo "usage: $0 [ext4|tmpfs] [rounds]" >&2; exit 2 ;; esac
for tool in xxh128sum tee cp losetup mkfs.ext4; do
  command -v $tool >/dev/null || { echo "$(basename "$0"): $tool is missing" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
MOUNTS=()
LOOPS=()
# The card and the drives are mounted in a volumes folder of their own, where the program finds
# drives on a desktop (and reaches each from its entry there).
export QUORVEL_VOLUMES_DIR=$WORK
RESULTS=$WORK/results.tsv
: > "$RESULTS"
rig_cleanup() {
  set +e
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  for l in "${LOOPS[@]}"; do losetup -d "$l"; done
  rm -rf "$WORK"
}
trap rig_cleanup EXIT

# mount_fs NAME SIZE_MIB KIND: a fresh file system of KIND (tmpfs or ext4) at $WORK/NAME.
mount_fs() {
  local dir=$WORK/$1
  mkdir -p "$dir"
  if [ "$3" = tmpfs ]; then
    mount -t tmpfs -o size="$2"m tmpfs "$dir"
  else
    truncate -s "$2"M "$WORK/$1.img"
    # Initialised up front, so that no background initialisation competes with the runs.
    mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$WORK/$1.img"
    local loop
    loop=$(losetup --find --show --direct-io=on "$WORK/$1.img")
    LOOPS+=("$loop")
    mount "$loop" "$dir"
  fi
  MOUNTS+=("$dir")
}

# mount_rig CARD_MIB DRIVE_MIB: $CARD, $D1 and $D2.
mount_rig() {
  local drive_kind=tmpfs
  [ "$MODE" = ext4 ] && drive_kind=ext4
  mount_fs card "$1" tmpfs
  mount_fs d1 "$2" $drive_kind
  mount_fs d2 "$2" $drive_kind
  CARD=$WORK/card D1=$WORK/d1 D2=$WORK/d2
}

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }
now_ns() { date +%s%N; }

# copy_to SRC DIR: cp of a file or of a folder's content into DIR.
copy_to() { if [ -d "$1" ]; then cp -r "$1"/. "$2/"; else cp "$1" "$2/"; fi; }

# The workflows everything is compared with; each copies $1 (a file or a folder) into $D1/x and/or
# $D2/x.
wf_pcp() {  # two cp at once, one per drive, then sync: copies and verifies nothing more
  copy_to "$1" "$D1/x" & local a=$!
  copy_to "$1" "$D2/x" & local b=$!
  wait $a $b
  sync
}
wf_manual() {  # cp to each drive, sync, drop caches, xxh128sum of the source and both copies
  copy_to "$1" "$D1/x"
  copy_to "$1" "$D2/x"
  sync
  echo 3 > /proc/sys/vm/drop_caches
  find "$1" "$D1/x" "$D2/x" -type f -print0 | xargs -0 xxh128sum > /dev/null 2>&1
}
wf_cp1() { copy_to "$1" "$D1/x"; sync; }
wf_cp2() { copy_to "$1" "$D2/x"; sync; }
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

# run_one DATASET SOURCE WORKFLOW ROUND: empty drives, cold caches, one timed run into $RESULTS. A
# workflow that times what it measures itself (a program that does setup first) sets WF_NS; that
# is recorded under the workflow's name, and the whole time under the name with "-process" added.
run_one() {
  rm -rf "$D1/x" "$D2/x"
  mkdir -p "$D1/x" "$D2/x"
  drop_caches
  local t0 t1
  WF_NS=
  t0=$(now_ns)
  "wf_$3" "$2"
  t1=$(now_ns)
  if [ -n "$WF_NS" ]; then
    echo -e "$1\t$3\t$4\t$WF_NS" >> "$RESULTS"
    echo -e "$1\t$3-process\t$4\t$(( t1 - t0 ))" >> "$RESULTS"
    echo "round $4 $1 $3 $(( WF_NS / 1000000 )) ms ($(( (t1 - t0) / 1000000 )) ms the process)" >&2
  else
    echo -e "$1\t$3\t$4\t$(( t1 - t0 ))" >> "$RESULTS"
    echo "round $4 $1 $3 $(( (t1 - t0) / 1000000 )) ms" >&2
  fi
}

# run_rounds DATASET SOURCE ROUNDS WORKFLOW...: every workflow once per round, the order rotated each
# round so that none always runs first or last.
run_rounds() {
  local ds=$1 src=$2 rounds=$3
  shift 3
  local wfs=("$@") n=$# r k
  for r in $(seq 1 "$rounds"); do
    for k in $(seq 0 $(( n - 1 ))); do run_one "$ds" "$src" "${wfs[$(( (k + r) % n ))]}" "$r"; done
  done
}

# summary DATASET BYTES RATIO...: the median time and throughput of each workflow, then each ratio
# over the rounds as min / median / max. A ratio is "NUM/DEN" (times of the same round divided) or
# "NUM/max:A,B" (divided by the slower of A and B in that round), followed by "=" and its label.
summary() {
  local ds=$1 bytes=$2
  shift 2
  awk -v ds="$ds" -v bytes="$bytes" -v ratios="$(printf '%s\n' "$@")" -F'\t' '
  function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
  function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  $1 == ds { t[$2, $3] = $4 / 1e9; if (!($2 in seen)) { seen[$2] = 1; order[++nw] = $2 } rounds[$3] = 1 }
  END {
    printf "\n%s (%.1f MB)\n", ds, bytes / 1e6
    for (w = 1; w <= nw; w++) {
      n = 0; for (r in rounds) if ((order[w], r) in t) v[++n] = t[order[w], r]
      sort(v, n); m = median(v, n)
      printf "  %-15s %8.3f s  %8.1f MB/s  (min %.3f, max %.3f s, %d rounds)\n", order[w], m, bytes / 1e6 / m, v[1], v[n], n
    }
    ns = split(ratios, lines, "\n")
    for (s = 1; s <= ns; s++) {
      if (lines[s] == "") continue
      eq = index(lines[s], "="); name = substr(lines[s], 1, eq - 1); label = substr(lines[s], eq + 1)
      split(name, nd, "/"); num = nd[1]; den = nd[2]
      n = 0
      for (r in rounds) {
        if (!((num, r) in t)) continue
        if (den ~ /^max:/) {
          split(substr(den, 5), ab, ","); d = t[ab[1], r] > t[ab[2], r] ? t[ab[1], r] : t[ab[2], r]
        } else d = t[den, r]
        if (d > 0) q[++n] = t[num, r] / d
      }
      if (n == 0) continue
      sort(q, n)
      printf "  %-28s %.2fx  (min %.2f, max %.2f)   %s\n", name, median(q, n), q[1], q[n], label
    }
  }' "$RESULTS"
}
