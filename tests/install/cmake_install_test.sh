#!/usr/bin/env bash
# `cmake --install BUILD --prefix P` puts the binary, the manual page
# (compressed), the bash completion, the copyright and the changelog
# (compressed) under P, and the installed binary works.
# Usage: cmake_install_test.sh BUILD_DIR SOURCE_DIR QUENLAY
set -euo pipefail
build=$1
source=$2
quenlay=$3
scratch=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log"; exit 1; }

status=0
[[ -x $prefix/bin/Quenlay ]] || { echo "no executable $prefix/bin/Quenlay"; status=1; }
gzip -dc "$prefix/share/man/man1/Quenlay.1.gz" | cmp "$source/doc/Quenlay.1" - || status=1
cmp "$source/doc/Quenlay.bash-completion" \
  "$prefix/share/bash-completion/completions/Quenlay" || status=1
cmp "$source/doc/copyright" "$prefix/share/doc/quenlay/copyright" || status=1
gzip -dc "$prefix/share/doc/quenlay/changelog.gz" | cmp "$source/doc/changelog" - || status=1
((status == 0)) || exit 1

# The installed binary writes what the build's own writes.
mkdir "$scratch/built" "$scratch/installed"
cp "$source"/examples/run*.csv "$scratch/built/"
cp "$source"/examples/run*.csv "$scratch/installed/"
(cd "$scratch/built" && "$quenlay" run1.csv run2.csv run3.csv)
(cd "$scratch/installed" && "$prefix/bin/Quenlay" run1.csv run2.csv run3.csv)
cmp "$scratch/built/master.csv" "$scratch/installed/master.csv"
