#!/usr/bin/env bash
# Builds and runs the support library's fuzz targets (libFuzzer, clang) for a given time
# each, all at once, and prints what each run reports at its end.
#   scripts/fuzz-support.sh [SECONDS] [TARGET…]   default 600 s, targets json manifest cache
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz-support/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json manifest cache)
cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}
out="$root/build-fuzz-support"
mkdir -p "$out"

srcs=("$root/support/json.cpp" "$root/support/version.cpp" "$root/support/update_records.cpp")
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root" -I"$root/fuzz")

seed() {  # seed <target> <name> <text>
  mkdir -p "$out/$1/corpus"
  printf '%s' "$3" > "$out/$1/corpus/$2"
}
seed json object '{"a":[1,-2.5e3,true,false,null],"b":{"c":"\u00e9\ud83d\ude00\n"}}'
seed json nested '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]'
seed manifest full '{"schema_version":1,"product":"veltrane-align","version":"0.3.0-beta.1","published_at":"2026-12-01","download_page":"https://www.veltrane.com/align/download","notes":["修复","更快",""]}'
seed manifest bare '{"version":"1"}'
seed cache full '{"dismissed_version":"0.3.0","download_page":"https://www.veltrane.cn/x","last_attempt_at":1800000000,"last_checked_at":1799990000,"latest_version":"0.3.1","notes":["a","中文"],"published_at":"2026-12-01"}'

pids=()
for t in "${targets[@]}"; do
  echo "building ${t}_fuzzer" >&2
  "$cxx" "${flags[@]}" "$root/fuzz/${t}_fuzzer.cpp" "${srcs[@]}" -o "$out/${t}_fuzzer"
  mkdir -p "$out/$t/corpus"
  (cd "$out/$t" && "../${t}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      corpus > "$out/$t/log.txt" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  t=${targets[$i]}
  echo "== ${t}_fuzzer"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)|ERROR|SUMMARY' "$out/$t/log.txt" || true
  ls "$out/$t" | grep -E '^(crash|leak|timeout|oom)-' || echo "no findings"
done
exit $status
