#!/usr/bin/env bash
# Builds one libFuzzer target (clang, AddressSanitizer + UndefinedBehaviorSanitizer, in
# build-fuzz/) and runs it for SECONDS, seeded from small valid inputs made here.
#   scripts/fuzz.sh TARGET SECONDS     TARGET: fuzz_result_document, fuzz_cli_audio,
#                                      fuzz_plugin_state, fuzz_cli_args, fuzz_batch_manifest,
#                                      fuzz_support_json, fuzz_update_manifest, fuzz_update_cache
#   scripts/fuzz.sh --build-only       builds every target and the seed tools, runs nothing
# Findings (crashes, hangs, leaks) are written to build-fuzz/findings/TARGET/; the exit
# status is libFuzzer's (0 when nothing was found). FUZZ_JOBS sets the build's parallelism,
# FUZZ_BUILD_DIR another clang build to use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,10p' "$0"; }

build_only=0
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --build-only) build_only=1 ;;
  fuzz_*) [ $# -eq 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || { usage >&2; exit 2; } ;;
  *) usage >&2; exit 2 ;;
esac
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (Debian: clang, libclang-rt-14-dev)" >&2; exit 2; }

cd "$root"
# FUZZ_BUILD_DIR names another clang build to add the targets to (CI shares build-asan).
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DVT_FUZZ=ON >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVT_FUZZ=ON -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=OFF >/dev/null
fi
if [ "$build_only" = 1 ]; then
  cmake --build "$build" -j"$jobs" --target fuzz_result_document fuzz_cli_audio fuzz_plugin_state fuzz_cli_args \
    fuzz_batch_manifest fuzz_support_json fuzz_update_manifest fuzz_update_cache veltrane-align
  exit 0
fi
target=$1
seconds=$2
cmake --build "$build" -j"$jobs" --target "$target" veltrane-align >/dev/null

work="$root/$build/fuzzing/$target"
seeds="$work/seeds"
corpus="$work/corpus"
findings="$root/$build/findings/$target"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$findings"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A short boom/lav pair and its result documents: the raw material of every seed.
make_pair() {
  sox -n -r 8000 -b 16 "$tmp/ref.wav" synth 0.4 pinknoise vol 0.5 2>/dev/null
  sox "$tmp/ref.wav" "$tmp/tgt.wav" pad 0.0005 vol -0.8 2>/dev/null
}
make_documents() {
  make_pair
  local cli="$root/$build/tools/cli/veltrane-align"
  "$cli" analyze --reference "$tmp/ref.wav" --target "$tmp/tgt.wav" --max-delay-ms 5 \
    -o "$seeds/static.json" 2>/dev/null || true
  "$cli" analyze --reference "$tmp/ref.wav" --target "$tmp/tgt.wav" --max-delay-ms 5 --mode dynamic --phase \
    -o "$seeds/dynamic-phase.json" 2>/dev/null || true
}

case "$target" in
  fuzz_result_document)
    make_documents
    max_len=16384 ;;
  fuzz_cli_audio)
    make_pair
    cp "$tmp/ref.wav" "$seeds/mono16.wav"
    sox -n -r 8000 -b 24 -c 2 "$seeds/stereo24.aiff" synth 0.2 pinknoise 2>/dev/null
    sox -n -r 8000 -b 16 "$seeds/mono.flac" synth 0.2 pinknoise 2>/dev/null
    sox -n -r 4000 -e floating-point -b 32 "$seeds/float.wav" synth 0.3 sine 300 2>/dev/null
    max_len=16384 ;;
  fuzz_plugin_state)
    make_documents
    for doc in "$seeds"/*.json; do
      python3 - "$doc" "${doc%.json}.state" <<'PY'
import struct, sys
from xml.sax.saxutils import quoteattr
doc = open(sys.argv[1], encoding="utf-8").read()
params = "".join('<PARAM id="%s" value="%s"/>' % p for p in
                 [("compare", "0.0"), ("detect", "0.0"), ("maxDelay", "1.0"), ("phaseAlign", "1.0"), ("processMode", "1.0")])
xml = '<?xml version="1.0" encoding="UTF-8"?>\n<PARAMS resultJson=%s active="result">%s</PARAMS>' % (quoteattr(doc), params)
text = xml.encode("utf-8")
open(sys.argv[2], "wb").write(b"VC2!" + struct.pack("<I", len(text)) + text + b"\0")
PY
      rm "$doc"
    done
    max_len=32768 ;;
  fuzz_cli_args)
    printf 'analyze\0--reference\0a.wav\0--target\0b.wav\0--max-delay-ms\0020\0--region\0100:2000\0-o\0r.json' >"$seeds/analyze"
    printf 'render\0--reference=a.wav\0--target\0b.wav\0--result\0r.json\0--force\0--edge\0zero\0-o\0out' >"$seeds/render"
    printf 'align\0--reference\0a.wav\0--target\0b.wav\0--target\0c.wav\0--mode=dynamic\0--phase\0--overwrite\0-o\0out' >"$seeds/align"
    printf -- '--help' >"$seeds/help"
    max_len=512 ;;
  fuzz_batch_manifest)
    printf '%s\n' 'take,reference,target' '# day "one"' 'A,a/boom.wav,a/lav1.wav,a/lav2.wav' \
      '"B, ""second""",b/boom.wav, "b/lav
x.wav" ' >"$seeds/csv"
    printf '%s' '{"takes":[{"take":"12A","reference":"12A/boom.wav","targets":["12A/lav1.wav","12A/lav2.wav"]},{"name":"x","reference":"r","targets":[]}]}' >"$seeds/json"
    max_len=4096 ;;
  fuzz_support_json)
    printf '%s' '{"a":[1,-2.5e3,true,false,null],"b":{"c":"\u00e9\ud83d\ude00\n"}}' >"$seeds/object"
    printf '%s' '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]' >"$seeds/nested"
    max_len=4096 ;;
  fuzz_update_manifest)
    printf '%s' '{"schema_version":1,"product":"veltrane-align","version":"0.3.0-beta.1","published_at":"2026-12-01","download_page":"https://www.veltrane.com/align/download","notes":["修复","更快",""]}' >"$seeds/full"
    printf '%s' '{"version":"1"}' >"$seeds/bare"
    printf '%s' '{"version":"1","download_page":"https://www.veltrane.com/a%20b?x=$(id)#y"}' >"$seeds/shell-link"
    max_len=4096 ;;
  fuzz_update_cache)
    printf '%s' '{"dismissed_version":"0.3.0","download_page":"https://www.veltrane.cn/x","last_attempt_at":1800000000,"last_checked_at":1799990000,"latest_version":"0.3.1","notes":["a","中文"],"published_at":"2026-12-01"}' >"$seeds/full"
    max_len=4096 ;;
  *) echo "fuzz.sh: unknown target $target" >&2; exit 2 ;;
esac

# -timeout catches hangs per input; the leak check is left on everywhere.
exec "$root/$build/fuzz/$target" "$corpus" "$seeds" -max_total_time="$seconds" -max_len="$max_len" \
  -timeout=20 -rss_limit_mb=2560 -artifact_prefix="$findings/" -print_final_stats=1
