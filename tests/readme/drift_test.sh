#!/usr/bin/env bash
# The README test fails on a README that has drifted from the program: a
# master cell, a shown output, an example run changed, a command that fails,
# a block without a marker, a set-up command no longer first.
# Usage: drift_test.sh SOURCE_DIR BUILD_DIR QUENLAY PYTHON
set -uo pipefail
source=$1
build=$2
quenlay=$3
python=$4
scratch=$(mktemp -d "$build/readme-drift.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

status=0
# Each case: a name and a sed script applied to a copy of README.md.
check() {
  local name=$1 script=$2
  sed "$script" "$source/README.md" >"$scratch/README.md"
  if cmp -s "$source/README.md" "$scratch/README.md"; then
    echo "$name: the edit changed nothing; the case is stale"
    status=1
  elif "$python" "$source/tests/readme/readme_test.py" --stop-at-first-failure "$source" "$build" "$quenlay" \
    "$scratch/README.md" >"$scratch/log" 2>&1; then
    echo "$name: a README with this edit passed"
    status=1
  fi
}
check 'a master cell' '/^| 1 | 2 | 1 |/s/| 3.0 | -1.0 |/| 3 | -1.0 |/'
check 'a separator name' 's/| ␣␣␣ |/| ␣␣ |/'
check 'an example run' '/^1,Clade_A,1,0,3,-1/s/,3,-1,/,4,-1,/'
check 'a shown output' 's/^Quenlay 1\.0\.0$/Quenlay 0.9.0/'
check 'a failing command' 's/^Quenlay a\.csv b\.csv$/Quenlay a.csv b.csv -o x.csv/'
check 'a block without a marker' '0,/^<!-- test -->$/{/^<!-- test -->$/d}'
check 'a third ci block' '0,/^<!-- test -->$/s/^<!-- test -->$/<!-- ci -->/'
check 'a misspelt marker' 's/^<!-- test: output -->$/<!-- test: outptu -->/'
exit $status
