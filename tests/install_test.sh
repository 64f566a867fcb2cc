#!/bin/sh
# Installs the build into a temporary prefix (as make install does), checks what landed there,
# starts the installed tool from elsewhere, then builds the consumer from outside the tree twice,
# with pkg-config and with the CMake package, and runs both.
# usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER SOURCE_DIR
set -eu
build=$1 consumer=$2 cc=$3 source=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

"$source/scripts/install.sh" "$build" "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }
prefix=$tmp/prefix
[ -f "$prefix/include/fragmux.h" ] || fail "no include/fragmux.h"
real=$(find "$prefix" -name libfragmux.so.1.2.0 -type f)
[ -n "$real" ] || fail "no libfragmux.so.1.2.0"
libdir=$(dirname "$real")
[ "$(readlink "$libdir/libfragmux.so.1")" = libfragmux.so.1.2.0 ] || fail "libfragmux.so.1 is not a link to the library"
[ "$(readlink "$libdir/libfragmux.so")" = libfragmux.so.1 ] || fail "libfragmux.so is not a link to libfragmux.so.1"
readelf -d "$real" | grep -q 'SONAME.*\[libfragmux\.so\.1\]' || fail "SONAME is not libfragmux.so.1"
for f in fragmuxConfig.cmake fragmuxConfigVersion.cmake fragmuxTargets.cmake; do
  [ -f "$libdir/cmake/fragmux/$f" ] || fail "no cmake/fragmux/$f"
done

# The tool starts from a prefix off the linker's path, with nothing in the environment, and
# takes the library beside it.
tool=$prefix/bin/fragmux
(cd / && env -i PATH=/usr/bin:/bin "$tool" --version >"$tmp/version.txt" 2>&1) ||
  { cat "$tmp/version.txt"; fail "the installed tool does not start"; }
found=$(ldd "$tool" | sed -n 's/^[[:space:]]*libfragmux\.so\.1 => \(.*\) (0x.*/\1/p')
[ -n "$found" ] && [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/libfragmux.so.1")" ] ||
  fail "the installed tool does not take the library of its own prefix: '$found'"
# The man page has every option --help lists.
man_page=$prefix/share/man/man1/fragmux.1
[ -f "$man_page" ] || fail "no share/man/man1/fragmux.1"
for option in $("$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" "$man_page" || fail "the man page lacks $option"
done

# pkg-config, from a prefix that was not known at configure time
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion fragmux)" = 1.2.0 ] || fail "pkg-config version"
pkg-config --print-requires-private fragmux | grep -q '^libavformat' || fail "FFmpeg is not in Requires.private"
pkg-config --libs fragmux | grep -q avformat && fail "FFmpeg leaks into the shared link line"
mkdir "$tmp/src"
cp "$consumer/consumer.c" "$consumer/CMakeLists.txt" "$tmp/src/"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/pc_consumer" "$tmp/src/consumer.c" \
  $(pkg-config --cflags --libs fragmux) -Wl,-rpath,"$libdir"
"$tmp/pc_consumer" || fail "the pkg-config consumer failed"

# the CMake package, and its version rule: another major version is not compatible
unset PKG_CONFIG_PATH
cmake -S "$tmp/src" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_BUILD_RPATH="$libdir" >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "find_package failed"; }
cmake --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "the CMake consumer did not build"; }
"$tmp/cmake-build/consumer" || fail "the CMake consumer failed"
for want in 1.1 1.2; do
  cmake -S "$tmp/src" -B "$tmp/cmake-v$want" -DCMAKE_PREFIX_PATH="$prefix" -DFRAGMUX_WANT=$want \
    >/dev/null 2>&1 || fail "find_package(fragmux $want) refused version 1.2.0"
done
if cmake -S "$tmp/src" -B "$tmp/cmake-v13" -DCMAKE_PREFIX_PATH="$prefix" -DFRAGMUX_WANT=1.3 \
  >/dev/null 2>&1; then
  fail "find_package(fragmux 1.3) accepted version 1.2.0"
fi
if cmake -S "$tmp/src" -B "$tmp/cmake-v2" -DCMAKE_PREFIX_PATH="$prefix" -DFRAGMUX_WANT=2.0 \
  >/dev/null 2>&1; then
  fail "find_package(fragmux 2.0) accepted version 1.2.0"
fi
echo "install_test: installed, found and consumed both ways"
