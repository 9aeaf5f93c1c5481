#!/bin/sh
# A fatal error before the window's main loop runs (a library of a newer version): the program logs
# the error and shows it in a dialog, and the session can still end it: SIGTERM while the dialog is
# open ends the program with a non-zero status within seconds. A screenshot of the dialog is saved
# for a person to look at. Exit 77 (skipped) without Xvfb.
#   window_fatal_test.sh <quorvel binary> <artifacts folder>
set -u
bin="$1"
artifacts="$2"
for tool in xvfb-run dbus-run-session import sqlite3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

dir=$(mktemp -d /tmp/quorvel-window-fatal-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/config/Brimstow" "$dir/state" "$dir/vols" "$dir/home" "$dir/cache" "$dir/data" "$dir/run" "$artifacts"
chmod 700 "$dir/run"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_CACHE_HOME="$dir/cache" \
  XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" QUORVEL_VOLUMES_DIR="$dir/vols" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY QUORVEL_TOKEN
# A library written by a version of the program newer than this one.
sqlite3 "$dir/config/Brimstow/brimstow.db" \
  "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO meta VALUES ('schema_version', '999');"
log="$dir/state/Brimstow/brimstow.log"
shot="$artifacts/window-fatal.png"
rm -f "$shot"

cat > "$dir/inside.sh" <<'INSIDE'
set -u
bin="$1"; log="$2"; shot="$3"
fail() { echo "$1"; cat "$shot.stdout.txt"; kill -KILL "$app" 2>/dev/null; exit 1; }
"$bin" > "$shot.stdout.txt" 2>&1 &
app=$!
waited=0
until grep -q "fatal: This library was used by a newer version of Quorvel" "$log" 2>/dev/null; do
  kill -0 "$app" 2>/dev/null || fail "the program ended before it logged the error"
  waited=$((waited + 1))
  [ "$waited" -le 300 ] || fail "the error was not logged within 30 s"
  sleep 0.1
done
# The dialog is a window of its own, titled as the error's dialog is.
if command -v xwininfo >/dev/null 2>&1; then
  waited=0
  until xwininfo -root -tree | grep -q "\"Quorvel can't start\""; do
    kill -0 "$app" 2>/dev/null || fail "the program ended without showing the error"
    waited=$((waited + 1))
    [ "$waited" -le 100 ] || fail "no dialog showed the error within 10 s"
    sleep 0.1
  done
  sleep 0.5  # drawn
else
  echo "xwininfo is not installed: the dialog is not looked for, only the log"
fi
import -window root "$shot"
kill -TERM "$app"
waited=0
while kill -0 "$app" 2>/dev/null; do
  waited=$((waited + 1))
  [ "$waited" -le 50 ] || fail "the program still ran 5 s after SIGTERM"
  sleep 0.1
done
wait "$app"
status=$?
[ "$status" -ne 0 ] || fail "the program ended with status 0 after a fatal error"
grep -q "quitting on SIGTERM" "$log" || fail "the log does not say why the program ended"
echo "the program ended with status $status"
INSIDE

xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- sh "$dir/inside.sh" "$bin" "$log" "$shot"
status=$?
echo "--- log"
cat "$log" 2>/dev/null
if [ "$status" -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "screenshot: $shot"
echo "1 passed, 0 failed"
