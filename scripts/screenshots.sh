#!/usr/bin/env bash
# Screenshots of the plug-in window in real hosts, on a virtual display, for a person to
# look at:
#   scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR defaults to build/ (built with scripts/test.sh), OUT_DIR to BUILD_DIR/screenshots.
# Writes standalone.png (the Standalone application), ardour-mixer.png and ardour-plugin.png
# (the VST3 on a track in Ardour 7, and its window opened from the mixer strip).
# Needs xvfb, xdotool, imagemagick and ardour. Nothing is written outside OUT_DIR and a
# temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$build/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)

artefacts="$build/plugin/VeltraneAlign_artefacts/Release"
standalone="$artefacts/Standalone/Veltrane Align"
bundle="$artefacts/VST3/Veltrane Align.vst3"
for tool in Xvfb xdotool import ardour ardour7-lua; do
  command -v "$tool" > /dev/null || { echo "screenshots: $tool not found (apt-get install xvfb xdotool imagemagick ardour)" >&2; exit 2; }
done
[ -x "$standalone" ] && [ -d "$bundle" ] || { echo "screenshots: build the plug-in first (no $artefacts)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vt-screenshots.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A private display; every program below keeps its settings inside the work folder.
display=":$(( 100 + RANDOM % 400 ))"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=("$!")
export DISPLAY="$display" HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
sleep 2

# Waits until a window whose name matches $1 is mapped; prints its id.
wait_window() {
  local id=""
  for _ in $(seq 1 60); do
    id=$(xdotool search --onlyvisible --name "$1" 2> /dev/null | tail -1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 1
  done
  return 1
}

# 1. The Standalone application (no sound card: it opens without an audio device).
"$standalone" > "$work/standalone.log" 2>&1 &
pids+=("$!")
if wait_window "Veltrane Align" > /dev/null; then
  sleep 4
  import -window root "$out/standalone.png"
  echo "screenshot: $out/standalone.png"
else
  echo "screenshots: the Standalone window did not appear (see $work/standalone.log)" >&2
fi
kill "${pids[-1]}" 2> /dev/null || true
sleep 1

# 2. The VST3 in Ardour: scan it, make a session with it on a track, open the GUI.
export VST3_PATH="$work/vst3"
mkdir -p "$VST3_PATH" "$XDG_CONFIG_HOME/ardour7"
cp -r "$bundle" "$VST3_PATH/"
b="$VST3_PATH/$(basename "$bundle")"
# Ardour trusts its scan cache only for a bundle older than the cache.
find "$b" -exec touch -h -d "@$(( $(date +%s) - 60 ))" {} +
LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 /usr/lib/ardour7/ardour-vst3-scanner -f "$b" > "$work/scan.log" 2>&1
timeout 300 ardour7-lua "$root/scripts/screenshot-session.lua" "$work/session" shot "$b" > "$work/lua.log" 2>&1 \
  || { cat "$work/lua.log" >&2; echo "screenshots: could not make the Ardour session" >&2; exit 1; }

touch "$XDG_CONFIG_HOME/ardour7/.a7"  # no first-run wizard
cat > "$XDG_CONFIG_HOME/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config><Option name="hide-dummy-backend" value="0"/></Config>
  <Extra><AudioMIDISetup><EngineStates>
    <State backend="None (Dummy)" driver="Normal Speed" device="Silence" input-device="" output-device=""
           sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0" output-latency="0" lm-input=""
           lm-output="" active="1" use-buffered-io="0" midi-option="1 in, 1 out, Silence" lru="1"><MIDIDevices/></State>
  </EngineStates></AudioMIDISetup></Extra>
</Ardour>
XML
ardour -n -a "$work/session/shot.ardour" > "$work/ardour.log" 2>&1 &
pids+=("$!")
wait_window "shot" > /dev/null || { echo "screenshots: Ardour did not open the session" >&2; exit 1; }
sleep 12
xdotool key alt+m  # the mixer
sleep 3
import -window root "$out/ardour-mixer.png"
echo "screenshot: $out/ardour-mixer.png"

# Double-click the plug-in in the "Lav" strip's processor box to open its window. With a
# fresh configuration on this display size the entry sits here; VT_PLUGIN_XY="X Y" moves
# the click if a different Ardour lays the strip out elsewhere (see ardour-mixer.png).
read -r px py <<< "${VT_PLUGIN_XY:-336 214}"
xdotool mousemove "$px" "$py" click --repeat 2 --delay 80 1
if wait_window "Veltrane Align" > /dev/null; then
  sleep 4
  import -window root "$out/ardour-plugin.png"
  echo "screenshot: $out/ardour-plugin.png"
else
  echo "screenshots: the plug-in window did not open (set VT_PLUGIN_XY from ardour-mixer.png)" >&2
  exit 1
fi
