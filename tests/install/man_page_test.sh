#!/usr/bin/env bash
# The manual page renders without a warning from groff, passes mandoc's lint
# with no message at all (style included), carries the project's version,
# and names every option that --help lists.
# Usage: man_page_test.sh SOURCE_DIR VERSION QUENLAY
set -euo pipefail
page=$1/doc/Quenlay.1
version=$2
quenlay=$3
status=0

warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "groff failed"; status=1; }
if [[ -n $warnings ]]; then
  printf 'groff -man -ww:\n%s\n' "$warnings"
  status=1
fi

# mandoc's exit status is 0 only when it has nothing to say, but its text
# is shown too.
lint=$(mandoc -T lint -W style "$page" 2>&1) || status=1
if [[ -n $lint ]]; then
  printf 'mandoc -T lint:\n%s\n' "$lint"
  status=1
fi

if ! grep -q "^\.TH QUENLAY 1 [0-9-]* \"Quenlay $version\"" "$page"; then
  echo "the .TH line does not give the version $version:"
  grep '^\.TH' "$page"
  status=1
fi

# Once the options exist, the page must describe each one --help shows.
if help=$("$quenlay" --help 2>/dev/null); then
  rendered=$(LC_ALL=C MANWIDTH=200 MANPAGER=cat man -l "$page" 2>/dev/null)
  for option in $(grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
    if ! grep -qE -- "(^|[^A-Za-z-])$option([^A-Za-z-]|$)" <<<"$rendered"; then
      echo "--help shows $option, which the manual page does not describe"
      status=1
    fi
  done
else
  echo "note: $quenlay has no --help yet; options not compared"
fi
exit $status
