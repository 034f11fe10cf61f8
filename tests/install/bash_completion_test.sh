#!/usr/bin/env bash
# The bash completion offers the options only before the first run file,
# and file names for option values and run files.
# Usage: bash_completion_test.sh SOURCE_DIR
set -uo pipefail
source "$1/doc/Quenlay.bash-completion"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch run1.csv run2.csv.gz list.txt && mkdir runs

status=0
# Completes the last word of the command line given as words; "" for an
# empty last word.
check() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _Quenlay
  local got
  got=$(((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
  if [[ $got != "$expected" ]]; then
    echo "Quenlay ${*:2}: expected [$expected], got [$got]"
    status=1
  fi
}

# compopt works only inside a real completion; here it has nothing to say.
compopt() { :; }
check '-- --check --compress --compress= --files-from --files-from= --help --level --level= --long --output --output= --strict --threads --threads= --version ' Quenlay --
check '-- --check --compress --compress= --files-from --files-from= --help --level --level= --long --output --output= --strict --threads --threads= --version -V -h -j -o ' Quenlay -
# A format is one of two, a level no file name; options follow either.
check 'gzip zstd ' Quenlay --compress ''
check 'zstd ' Quenlay --compress = z
check '' Quenlay --level ''
check '' Quenlay --level = ''
check '--version ' Quenlay --compress gzip --level 9 --v
check '--version ' Quenlay --compress=zstd --level=3 --v
check '--files-from --files-from= ' Quenlay -o out.csv --f
# The flags are options too, after which more options come.
check '--strict ' Quenlay --check --s
check 'run1.csv run2.csv.gz runs ' Quenlay --strict --check r
check '--version ' Quenlay --output = out.csv --v
check 'run1.csv run2.csv.gz runs ' Quenlay run
check 'list.txt run1.csv run2.csv.gz runs ' Quenlay -o ''
check 'list.txt ' Quenlay --files-from l
check 'list.txt ' Quenlay --files-from = l
check 'run1.csv run2.csv.gz runs ' Quenlay --output = r
# A thread count is no file name; after one, run files come as before.
check '' Quenlay -j ''
check '' Quenlay --threads = ''
check 'run1.csv run2.csv.gz runs ' Quenlay -j 4 r
check 'run1.csv run2.csv.gz runs ' Quenlay --threads = 4 r
# A value attached to its option: a file name after -o, none after -j; the
# option is no run file, so options may follow it.
check '-orun1.csv -orun2.csv.gz -oruns ' Quenlay -or
check '' Quenlay -j4
check '--version ' Quenlay -oout.csv --v
check '--version ' Quenlay -j4 --v
check '--version ' Quenlay --files-from = list.txt --v
check '--version ' Quenlay --files-from=list.txt --v
# After the first run file, and after "--", every word is a run file.
check '' Quenlay run1.csv --
check '' Quenlay -- --h
check 'run1.csv run2.csv.gz runs ' Quenlay -- r
exit $status
