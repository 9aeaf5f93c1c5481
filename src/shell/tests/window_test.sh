#!/bin/sh
# The window under Xvfb: the program opens its window, the web view loads the front end from the
# bridge, and a screenshot is saved for a person to look at; a second start brings the window to
# the front instead of opening another. Exit 77 (skipped) without Xvfb.
#   window_test.sh <quorvel binary> <artifacts folder>
set -u
bin="$1"
artifacts="$2"
for tool in xvfb-run dbus-run-session import convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

dir=$(mktemp -d /tmp/quorvel-window-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/config" "$dir/state" "$dir/vols" "$dir/home" "$dir/cache" "$dir/data" "$dir/run" "$artifacts"
chmod 700 "$dir/run"
# Everything GTK and WebKit keep (caches, settings, the accessibility bus) stays in the test's folder.
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_CACHE_HOME="$dir/cache" \
  XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" QUORVEL_VOLUMES_DIR="$dir/vols" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY QUORVEL_TOKEN
log="$dir/state/Brimstow/brimstow.log"
shot="$artifacts/window.png"
rm -f "$shot"

# Runs inside the X server and the session bus: start the program, wait for the page, take the
# screenshot, then end the program as the desktop would at log-out.
cat > "$dir/inside.sh" <<'INSIDE'
set -u
bin="$1"; log="$2"; shot="$3"
"$bin" > "$shot.stdout.txt" 2>&1 &
app=$!
waited=0
until grep -q "window: page loaded" "$log" 2>/dev/null && grep -q "front end connected" "$log" 2>/dev/null; do
  if ! kill -0 "$app" 2>/dev/null; then echo "the program ended early:"; cat "$shot.stdout.txt"; exit 1; fi
  waited=$((waited + 1))
  if [ "$waited" -gt 600 ]; then echo "the page did not load within 60 s"; cat "$shot.stdout.txt"; kill "$app"; exit 1; fi
  sleep 0.1
done
# The page draws its header after its first calls: take screenshots until the header is there
# (the page's background colour, and more than a handful of colours below the window's menu bar,
# which alone has that many), for up to 20 s.
tries=0
while :; do
  import -window root "$shot"
  colours=$(convert "$shot" -crop 1200x700+0+40 +repage -format '%k' info:)
  below_header=$(convert "$shot" -format '%[pixel:p{600,500}]' info:)
  if [ "$colours" -gt 20 ] && [ "$below_header" = "srgb(246,247,249)" ]; then break; fi
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "the page never showed its header: $colours colours, $below_header below the header"
    kill "$app"; exit 1
  fi
  sleep 0.2
done
# A second start on the same library brings this window to the front and ends at once.
timeout 20 "$bin" > "$shot.second.txt" 2>&1
second=$?
if [ "$second" -ne 0 ]; then echo "the second start ended with status $second"; cat "$shot.second.txt"; kill "$app"; exit 1; fi
waited=0
until grep -q "window: brought to the front for a second start" "$log"; do
  waited=$((waited + 1))
  if [ "$waited" -gt 100 ]; then echo "the window was not brought to the front"; kill "$app"; exit 1; fi
  sleep 0.1
done
kill -TERM "$app"
wait "$app"
status=$?
if [ "$status" -ne 0 ]; then echo "the program ended with status $status"; cat "$shot.stdout.txt"; exit 1; fi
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
