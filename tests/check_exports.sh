#!/bin/sh
# The shared library's dynamic symbols are exactly the functions the public header declares.
set -eu
lib=$1 header=$2
want=$(grep -oE 'FRAGMUX_API [A-Za-z0-9_]+\*? +\*?([A-Za-z0-9_]+)\(' "$header" | sed -E 's/.*[ *]([A-Za-z0-9_]+)\($/\1/' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the header's functions"; echo "header:"; echo "$want"; echo "library:"; echo "$have"
  exit 1
fi
[ "$(echo "$have" | wc -l)" -eq 19 ] || { echo "expected nineteen exports"; exit 1; }
echo "exports: $(echo "$have" | tr '\n' ' ')"
