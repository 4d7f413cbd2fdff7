#!/usr/bin/env bash
# Builds and runs the support library's fuzz targets (libFuzzer, clang) for a given time
# each, all at once, and prints what each run reports at its end.
#   scripts/fuzz-support.sh [SECONDS] [TARGET…]   default 600 s; targets support_json,
#                                                 update_manifest, update_cache (all by default)
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz-support/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(support_json update_manifest update_cache)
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
seed support_json object '{"a":[1,-2.5e3,true,false,null],"b":{"c":"\u00e9\ud83d\ude00\n"}}'
seed support_json nested '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]'
seed update_manifest full '{"schema_version":1,"product":"veltrane-align","version":"0.3.0-beta.1","published_at":"2026-12-01","download_page":"https://www.veltrane.com/align/download","notes":["修复","更快",""]}'
seed update_manifest bare '{"version":"1"}'
seed update_cache full '{"dismissed_version":"0.3.0","download_page":"https://www.veltrane.cn/x","last_attempt_at":1800000000,"last_checked_at":1799990000,"latest_version":"0.3.1","notes":["a","中文"],"published_at":"2026-12-01"}'

pids=()
for t in "${targets[@]}"; do
  echo "building fuzz_${t}" >&2
  "$cxx" "${flags[@]}" "$root/fuzz/${t}_fuzz.cpp" "${srcs[@]}" -o "$out/fuzz_${t}"
  mkdir -p "$out/$t/corpus"
  (cd "$out/$t" && "../fuzz_${t}" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      corpus > "$out/$t/log.txt" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  t=${targets[$i]}
  echo "== fuzz_${t}"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)|ERROR|SUMMARY' "$out/$t/log.txt" || true
  ls "$out/$t" | grep -E '^(crash|leak|timeout|oom)-' || echo "no findings"
done
exit $status
