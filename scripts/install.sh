#!/bin/sh
# Installs a build (library, header, pkg-config file, CMake package, the tool and its man page)
# and refreshes the linker's cache when the library went into a directory the linker searches,
# so that programs linked with -lfragmux start without a run path of their own. The tool
# itself needs neither: it finds the library by its run path ($ORIGIN/../lib).
# usage: scripts/install.sh BUILD_DIR PREFIX   (DESTDIR is honoured, as by cmake --install)
set -eu
build=$1 prefix=$2
cmake --install "$build" --prefix "$prefix"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
case $libdir in /*) ;; *) libdir=$prefix/$libdir ;; esac
if [ -z "${DESTDIR:-}" ] && ldconfig -v -N 2>/dev/null | grep -q "^$libdir:"; then
  ldconfig
  echo "install: $libdir is on the linker's path; its cache is refreshed"
else
  echo "install: $libdir is not on the linker's path: $prefix/bin/fragmux finds the library" \
    "by itself; other programs need -Wl,-rpath,$libdir (or LD_LIBRARY_PATH)"
fi
