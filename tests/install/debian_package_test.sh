#!/usr/bin/env bash
# `cpack -G DEB` makes the package quenlay of the project's version, whose
# Depends come from dpkg-shlibdeps and which recommends libarchive; unpacked,
# its binary writes what the build's own writes, its manual page shows, and
# its changelog's latest entry is of the project's version.
# Usage: debian_package_test.sh BUILD_DIR SOURCE_DIR QUENLAY VERSION LIBARCHIVE_MAJOR
set -euo pipefail
build=$1
source=$2
quenlay=$3
version=$4
libarchive=libarchive$5
scratch=$(mktemp -d "$build/deb-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "expected one .deb:"; ls -l "$scratch/out"; exit 1; }
deb=${debs[0]}

status=0
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local value
  value=$(field "$1")
  [[ $value =~ $2 ]] || { echo "$1: '$value' does not match '$2'"; status=1; }
}
expect_field Package '^quenlay$'
expect_field Version "^$version$"
expect_field Architecture "^$(dpkg --print-architecture)$"
expect_field Recommends "(^|, )$libarchive($| |,)"
expect_field Maintainer '.+<.+>'
expect_field Description '.'
# Filled in by dpkg-shlibdeps from the libraries that the binary links.
expect_field Depends '(^|, )libc6 \(>= [^)]+\)'
expect_field Depends '(^|, )zlib1g \(>= [^)]+\)'
expect_field Depends '(^|, )libzstd1 \(>= [^)]+\)'
expect_field Depends '(^|, )libdeflate0 \(>= [^)]+\)'
if field Depends | grep -q libarchive; then
  echo "libarchive is loaded when needed, so it must not be a Depends: $(field Depends)"
  status=1
fi

root=$scratch/root
dpkg -x "$deb" "$root"
for file in usr/bin/Quenlay usr/share/man/man1/Quenlay.1.gz usr/share/bash-completion/completions/Quenlay \
  usr/share/doc/quenlay/copyright usr/share/doc/quenlay/changelog.gz; do
  [[ -f $root/$file ]] || { echo "the package lacks /$file"; status=1; }
done
((status == 0)) || exit 1

mkdir "$scratch/built" "$scratch/packaged"
cp "$source"/examples/run*.csv "$scratch/built/"
cp "$source"/examples/run*.csv "$scratch/packaged/"
(cd "$scratch/built" && "$quenlay" run1.csv run2.csv run3.csv)
(cd "$scratch/packaged" && "$root/usr/bin/Quenlay" run1.csv run2.csv run3.csv)
cmp "$scratch/built/master.csv" "$scratch/packaged/master.csv" || status=1

# Only once the build's own binary knows the option.
if "$quenlay" --version >/dev/null 2>&1; then
  shown=$("$root/usr/bin/Quenlay" --version)
  [[ $shown == "Quenlay $version" ]] || { echo "--version printed '$shown'"; status=1; }
else
  echo "note: $quenlay has no --version yet; not checked"
fi

page=$(LC_ALL=C MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man1/Quenlay.1.gz" 2>&1) ||
  { echo "man -l failed: $page"; status=1; }
grep -q '^NAME$' <<<"$page" || { echo "man -l shows no NAME section"; status=1; }
grep -q 'Quenlay - merge' <<<"$page" || { echo "man -l shows no name line"; status=1; }

latest=$(gzip -dc "$root/usr/share/doc/quenlay/changelog.gz" | head -1)
[[ $latest == "quenlay ($version) "* ]] ||
  { echo "the changelog's latest entry is not of version $version: $latest"; status=1; }
exit $status
