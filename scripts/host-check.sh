#!/usr/bin/env bash
# One live detection in a real host: Ardour 7, headless (ardour7-lua with its dummy
# backend), with the VST3 and then with the LV2. Builds the bundles, records two tracks, replaces them with known material
# (target "Main" = polarity x reference "Ref" delayed by a fractional delay), puts the
# plug-in on Main with its side-chain fed by a pre-fader send from Ref (as a user wires it
# in the pin dialog), switches "Detect" on and off while the transport rolls, and prints
# the measured delay, the status and how the output sums with the reference before and
# after. Not part of CI: Ardour's headless runner itself crashes now and then (also with
# no plug-in loaded); a crash is retried.
#
#   scripts/host-check.sh [--format vst3|lv2|both] [--material pink|speech]
#                         [--max-delay 25|50|150] [--phase] [--delay SAMPLES]
#                         [--polarity 1|-1] [--detect SECONDS] [--no-render] [--tries N] [--keep]
#
# --no-render skips the before/after renders (where Ardour crashes most) and so the
# summation read-out. Ardour re-prepares the plug-in for a render; without one it keeps the
# latency of the defaults, as for a user who has not restarted the engine after changing
# "Max Delay" or "Phase Align".
# Both formats (the default) run the same detection on the same recording, one after the
# other, each result printed under its format's name.
# Exit status: 0 when every detection is as expected, 1 when one is not, 2 for bad usage or
# a missing tool, 3 when Ardour crashed on every try.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kit="$root/scripts/host-check"

material=pink max_delay=50 phase=0 delay=48.3 polarity=-1 detect_s=5 record_s=12 render=1 tries=3 keep=0
formats=both
usage() { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --format) formats=${2:-}; shift ;;
    --material) material=${2:-}; shift ;;
    --max-delay) max_delay=${2:-}; shift ;;
    --phase) phase=1 ;;
    --delay) delay=${2:-}; shift ;;
    --polarity) polarity=${2:-}; shift ;;
    --detect) detect_s=${2:-}; shift ;;
    --no-render) render=0 ;;
    --tries) tries=${2:-}; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case "$formats" in vst3|lv2) ;; both) formats="vst3 lv2" ;; *) echo "--format: vst3, lv2 or both" >&2; exit 2 ;; esac
case "$material" in pink|speech) ;; *) echo "--material: pink or speech" >&2; exit 2 ;; esac
# The VST3 takes the choice normalised, the LV2 as its index.
case "$max_delay" in 25) max_norm=0 max_index=0 ;; 50) max_norm=0.5 max_index=1 ;; 150) max_norm=1 max_index=2 ;;
  *) echo "--max-delay: 25, 50 or 150" >&2; exit 2 ;; esac
case "$polarity" in 1|-1) ;; *) echo "--polarity: 1 or -1" >&2; exit 2 ;; esac
[[ "$delay" =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || { echo "--delay: a number of samples" >&2; exit 2; }
[[ "$detect_s" =~ ^[0-9]+$ ]] && [ "$detect_s" -ge 2 ] && [ "$detect_s" -le 8 ] || { echo "--detect: 2 to 8 seconds" >&2; exit 2; }
[[ "$tries" =~ ^[1-9][0-9]*$ ]] || { echo "--tries: a positive count" >&2; exit 2; }

# The packages this check needs beyond the build (scripts/setup.sh --host-check installs them).
python=/usr/bin/python3
for tool in ardour7-lua /usr/lib/ardour7/ardour-vst3-scanner "$python" espeak-ng sox; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup.sh --host-check" >&2; exit 2; }
done
"$python" -c 'import numpy' 2> /dev/null || { echo "missing numpy: run scripts/setup.sh --host-check" >&2; exit 2; }

echo "== building the VST3 and LV2 bundles"
jobs=${VT_JOBS:-$(nproc)}
{ cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release > /dev/null &&
  cmake --build "$root/build" -j"$jobs" --target VeltraneAlign_VST3 VeltraneAlign_LV2 > /dev/null; } ||
  { echo "the build failed" >&2; exit 1; }
bundle="$root/build/plugin/VeltraneAlign_artefacts/Release/VST3/Veltrane Align.vst3"
lv2_bundle="$root/build/plugin/VeltraneAlign_artefacts/Release/LV2/Veltrane Align.lv2"
lv2_uri=https://www.veltrane.com/plugins/align
[ -d "$bundle" ] && [ -d "$lv2_bundle" ] || { echo "no bundles at $bundle and $lv2_bundle" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/veltrane-host-check.XXXXXX")
if [ "$keep" = 1 ]; then echo "work folder: $work"; else trap 'rm -rf "$work"' EXIT; fi
# Everything Ardour reads and writes (configuration, scan cache, presets) stays in here.
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" VST3_PATH="$work/vst3" LV2_PATH="$work/lv2"
mkdir -p "$VST3_PATH" "$LV2_PATH" "$XDG_CONFIG_HOME/ardour7/export" "$work/renders"
cp "$kit/export/"* "$XDG_CONFIG_HOME/ardour7/export/"
cp -r "$bundle" "$VST3_PATH/"
cp -r "$lv2_bundle" "$LV2_PATH/"
plugin="$VST3_PATH/$(basename "$bundle")"
# Headless Ardour only reads its scan cache, and trusts it only for a bundle older than
# the cache file (in whole seconds).
find "$plugin" -exec touch -h -d "@$(( $(date +%s) - 60 ))" {} +
if ! LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 /usr/lib/ardour7/ardour-vst3-scanner -f -v "$plugin" \
     > "$work/scan.log" 2>&1 || ! grep -q "Found Plugin" "$work/scan.log"; then
  cat "$work/scan.log"; echo "Ardour's scanner did not load the bundle" >&2; exit 1
fi

speech="$work/speech.wav"
if [ "$material" = speech ]; then
  espeak-ng -v en-us -s 140 -w "$work/speech-raw.wav" \
    "Scene four, take two. Mark. Where were you on the night the harbour lights went out? \
I was at home, reading, and I never heard a thing until the sirens started." &&
    sox "$work/speech-raw.wav" -r 48000 -e floating-point -b 32 "$speech" ||
    { echo "could not make the speech" >&2; exit 1; }
fi

# Runs ardour7-lua with the session script; a crash (signal) is retried from a fresh copy
# of the session, a failed step (exit status below 128) is not.
lua() { # log-name restore-from args...
  local log="$work/$1.log" from=$2 try rc; shift 2
  for (( try = 1; try <= tries; try++ )); do
    if [ -n "$from" ]; then rm -rf "$work/session" && cp -a "$from" "$work/session"; fi
    timeout 300 ardour7-lua "$kit/ardour_session.lua" "$@" > "$log" 2>&1; rc=$?
    [ $rc -eq 0 ] && return 0
    if [ $rc -lt 128 ] && [ $rc -ne 124 ]; then grep -E "^VT |rror" "$log" >&2; return 1; fi
    echo "   (ardour7-lua ended with status $rc at: $(grep '^VT ' "$log" | tail -n 1 | cut -c4-60); try $try of $tries)"
    mv "$log" "${log%.log}.try$try.log"
  done
  return 3
}
field() { awk -v key="$2" '$1 == "VT" && $2 == key { $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$work/$1.log"; }

echo "== recording two tracks in Ardour ($record_s s)"
lua record "" record "$work/session" check "$record_s"; rc=$?
[ $rc -eq 0 ] || exit $rc
read -r _ main_l main_r < <(field record SOURCE | awk '$1 == "Main" { print $2, $3, $4 }')
read -r _ ref_l ref_r < <(field record SOURCE | awk '$1 == "Ref" { print $2, $3, $4 }')
region_at=$(field record REGION_AT)
"$python" "$kit/material.py" fill "$material" "$delay" "$polarity" "$speech" "$main_l" "$main_r" "$ref_l" "$ref_r" ||
  exit 1
cp -a "$work/session" "$work/recorded"

phase_text=off; [ "$phase" = 1 ] && phase_text=on
echo "host: $(ardour7-lua --version 2> /dev/null | head -n 1 | sed 's/^ *//')"
status=0
for format in $formats; do
  if [ "$format" = lv2 ]; then id=$lv2_uri max_value=$max_index label=LV2; else id=$plugin max_value=$max_norm label=VST3; fi
  echo "== $label: detecting in Ardour: \"Max Delay\" ±$max_delay ms, \"Phase Align\" $phase_text, \"Detect\" on for $detect_s s"
  rm -rf "$work/renders" && mkdir -p "$work/renders"
  lua "detect-$format" "$work/recorded" detect "$work/session" check "$id" "$work/renders" "$max_value" "$phase" \
    "$detect_s" "$render" "$format"
  rc=$?
  [ $rc -eq 0 ] || exit $rc
  echo "[$label] side-chain: $(field "detect-$format" SIDECHAIN)"
  field "detect-$format" PLUGIN | sed "s/^/[$label] plug-in: /"
  echo "[$label] detect: $(field "detect-$format" DETECT)"
  args=("$work/session/check.ardour" "$ref_l" "$region_at" "$delay" "$polarity")
  [ "$render" = 1 ] && args+=("$work/renders/before.wav" "$work/renders/after.wav")
  "$python" "$kit/material.py" report "${args[@]}" | sed "s/^/[$label] /"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
exit $status
