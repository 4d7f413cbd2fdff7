#!/usr/bin/env bash
# scripts/test.sh parses its arguments before it installs anything: --help and a typo
# must neither build nor reach apt. The package tools are stand-ins that report every
# package missing and note any call; cmake is one that notes a build.
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"
for tool in apt-get sudo cmake ctest; do
  printf '#!/bin/sh\necho %s >> "%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"

status=0
PATH="$work/bin:$PATH" bash "$script" --help >"$work/help.txt" || status=$?
[ "$status" = 0 ] || { echo "--help exited with $status"; exit 1; }
grep -q -- '--asan' "$work/help.txt" || { echo "--help does not list --asan"; exit 1; }

status=0
PATH="$work/bin:$PATH" bash "$script" --tsna 2>"$work/typo.txt" || status=$?
[ "$status" = 2 ] || { echo "a typo exited with $status, not 2"; exit 1; }
grep -q 'unknown option: --tsna' "$work/typo.txt" || { echo "the typo is not named"; exit 1; }

if [ -e "$work/calls" ]; then
  echo "ran before parsing its arguments:"; cat "$work/calls"; exit 1
fi
echo ok
