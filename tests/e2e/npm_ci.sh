#!/bin/sh
# Installs the suite's npm packages exactly as locked into DEST, once per lock file.
# Package scripts are not run: nothing downloaded is executed at install time.
# usage: npm_ci.sh SOURCE_DIR DEST_DIR
set -eu
src=$1
dest=$2
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
