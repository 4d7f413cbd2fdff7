#!/usr/bin/env bash
# The engine's folders depend one way, from the entry points down to the model: a file
# may include its own folder and the folders listed after it, never one listed before.
# Prints every include that points up (or into a folder not listed) and fails on any.
set -euo pipefail
engine=$1
layers=(session analysis analysis/trajectory analysis/windows visual render realtime phase document json dsp
        parallel io model)

rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}

bad=0
checked=0
while IFS= read -r file; do
  dir=$(dirname "${file#"$engine"/}")
  own=$(rank "$dir")
  if [ "$own" = -1 ]; then echo "$dir/ is not among the layers"; bad=1; continue; fi
  while IFS= read -r target; do
    to=$(rank "$(dirname "$target")")
    checked=$((checked + 1))
    if [ "$to" = -1 ] || [ "$to" -lt "$own" ]; then echo "${file#"$engine"/} includes $target"; bad=1; fi
  done < <(sed -n 's/^#include "\([a-z_/]*\/[a-z_]*\.h\)".*/\1/p' "$file")
done < <(find "$engine" -name '*.h' -o -name '*.cpp')
# An include pattern that matched nothing would pass whatever the tree holds.
[ "$checked" -gt 0 ] || { echo "no engine includes found under $engine"; exit 1; }
exit "$bad"
