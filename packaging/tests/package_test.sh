#!/bin/sh
# The Debian package: built from the build tree with CPack into a folder of the test's own, listed,
# its fields read, unpacked and its program run; the desktop entry, the AppStream metainfo and the
# manual page validated as installed; and `cmake --install` to a prefix gives the same files.
# Exit 77 (skipped) when a packaging tool is missing.
#   package_test.sh <build folder> <version> <Debian version>
set -u
build="$1"
version="$2"
deb_version="$3"
for tool in cpack cmake dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli groff; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

dir=$(mktemp -d /tmp/quorvel-package-XXXXXX)
trap 'rm -rf "$dir"' EXIT
passed=0
failed=0
check() {  # check <what> <command...>: one named check, its output shown when it fails
  what="$1"
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
    echo "$out" | sed 's/^/    /'
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

arch=$(dpkg --print-architecture)
deb="$dir/out/quorvel_${deb_version}_${arch}.deb"
if ! (cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir/out") >"$dir/cpack.log" 2>&1; then
  cat "$dir/cpack.log"
  failed=1
  finish
fi
check "the package is named quorvel_<version>_<arch>.deb" test -f "$deb"
[ -f "$deb" ] || finish

app=org.quorvel.Quorvel
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort >"$dir/contents"
expected="/usr/bin/quorvel
/usr/share/applications/$app.desktop
/usr/share/metainfo/$app.metainfo.xml
/usr/share/icons/hicolor/scalable/apps/$app.svg
/usr/share/man/man1/quorvel.1.gz"
for size in 16 24 32 48 64 128 256 512; do
  expected="$expected
/usr/share/icons/hicolor/${size}x${size}/apps/$app.png"
done
for path in $expected; do
  check "the package holds $path" grep -qx "$path" "$dir/contents"
done

field() { dpkg-deb --field "$deb" "$1"; }
check "its version is $deb_version" test "$(field Version)" = "$deb_version"
check "its architecture is $arch" test "$(field Architecture)" = "$arch"
# Computed from the binary by dpkg-shlibdeps: the libraries it links, with their versions.
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libxxhash0; do
  check "it depends on $lib" sh -c "echo '$depends' | grep -q '\\b$lib (>= '"
done

root="$dir/root"
dpkg-deb --extract "$deb" "$root"
check "the unpacked program prints its version" test "$("$root/usr/bin/quorvel" --version)" = "Quorvel $version"
check "the unpacked program is stripped" sh -c "! readelf -S '$root/usr/bin/quorvel' | grep -q '\\.debug_info'"
check "desktop-file-validate passes on the desktop entry" \
  desktop-file-validate "$root/usr/share/applications/$app.desktop"
check "appstreamcli validate passes on the metainfo" \
  appstreamcli validate --no-net "$root/usr/share/metainfo/$app.metainfo.xml"
check "appstreamcli validate-tree passes on the installed tree" appstreamcli validate-tree --no-net "$root"
newest=$(sed -n 's|.*<release version="\([^"]*\)".*|\1|p' "$root/usr/share/metainfo/$app.metainfo.xml" | head -1)
check "the metainfo's newest release is $deb_version (found $newest)" test "$newest" = "$deb_version"
check "the manual page formats without warnings" sh -c "gzip -dc '$root/usr/share/man/man1/quorvel.1.gz' | groff -man -ww -z -Tutf8"
check "the manual page names version $version" \
  sh -c "gzip -dc '$root/usr/share/man/man1/quorvel.1.gz' | head -1 | grep -qF '\"Quorvel $version\"'"
check "the 48x48 icon is 48 pixels wide" \
  sh -c "od -An -tu1 -j16 -N8 '$root/usr/share/icons/hicolor/48x48/apps/$app.png' | tr -s ' ' | grep -qx ' 0 0 0 48 0 0 0 48'"

# The same files, below a prefix of one's own.
prefix="$dir/prefix"
if cmake --install "$build" --prefix "$prefix" >"$dir/install.log" 2>&1; then
  (cd "$prefix" && find . -type f | sed 's|^\.|/usr|' | sort) >"$dir/installed"
  (cd "$root" && find . -type f | sed 's|^\.||' | sort) >"$dir/packaged"
  check "cmake --install gives the package's files" diff "$dir/packaged" "$dir/installed"
else
  cat "$dir/install.log"
  failed=$((failed + 1))
fi
finish
