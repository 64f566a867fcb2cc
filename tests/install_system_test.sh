#!/bin/sh
# make install with its default prefix, /usr/local, without touching the machine's: in a mount
# namespace of its own, /usr/local is an empty tmpfs and /etc (the linker's cache) a copy. The
# installed tool must start from PATH, and a program linked with -lfragmux and no run path must
# start through the linker's cache that the install refreshed.
# usage: install_system_test.sh BUILD_DIR SOURCE_DIR CONSUMER_SOURCE_DIR C_COMPILER
# Exits 77 (skipped) where no mount namespace can be made (not root, or a confined container).
set -eu
if [ "${FRAGMUX_IN_NAMESPACE:-}" != 1 ]; then
  if ! unshare --mount --propagation private mount -t tmpfs tmpfs /mnt 2>/dev/null; then
    echo "install_system_test: skipped: no mount namespace here (it needs root)"
    exit 77
  fi
  exec env FRAGMUX_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
build=$1 source=$2 consumer=$3 cc=$4
fail() { echo "install_system_test: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mount -t tmpfs tmpfs /usr/local
cp -a /etc "$tmp/etc"
mount --bind "$tmp/etc" /etc

"$source/scripts/install.sh" "$build" /usr/local >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "install failed"; }
grep -q "cache is refreshed" "$tmp/install.log" || fail "no ldconfig: $(tail -n 1 "$tmp/install.log")"
(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin fragmux --version >"$tmp/version.txt" 2>&1) ||
  { cat "$tmp/version.txt"; fail "fragmux does not start from PATH"; }
if command -v man >/dev/null; then  # man-db, where installed, finds the page by PATH
  [ "$(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin man -w fragmux)" = \
    /usr/local/share/man/man1/fragmux.1 ] || fail "man fragmux does not find the installed page"
fi
# shellcheck disable=SC2046
"$cc" -std=c99 -o "$tmp/consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs fragmux) ||
  fail "pkg-config does not find the library in /usr/local"
(cd / && env -i "$tmp/consumer") ||
  fail "a program linked with -lfragmux does not start: the linker's cache lacks the library"

# The README's lines for a host of one's own, typed in a copy of the source folder.
mkdir "$tmp/source" && cp -r "$source/examples" "$tmp/source/" && cd "$tmp/source"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -bf 2 \
  holiday.mkv
cc -o mux_file examples/mux_file.c $(pkg-config --cflags --libs fragmux libavformat libavcodec libavutil)
./mux_file holiday.mkv holiday.mp4
frames=$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 holiday.mp4)
[ "$frames" = 50 ] || fail "the example host built from the README's lines wrote $frames frames, not 50"

echo "install_system_test: installed into /usr/local (in a namespace), started from PATH and" \
  "through the linker's cache"
