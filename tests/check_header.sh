#!/bin/sh
# The public header compiles alone, as C99 and as C++17, with every warning an error.
# usage: check_header.sh C_COMPILER CXX_COMPILER INCLUDE_DIR
set -eu
cc=$1 cxx=$2 inc=$3
src='#include <fragmux.h>
int main(void) { return FRAGMUX_VERSION_MAJOR == 1 ? 0 : 1; }'
echo "$src" | "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$inc" -fsyntax-only -x c -
echo "$src" | "$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic -I"$inc" -fsyntax-only -x c++ -
echo "header: compiles alone as C99 and C++17"
