#!/usr/bin/env bash
# Screenshots of the Standalone application at the window's smallest, default and a large
# size, for a person to look at: the guide, a real detection on the example pair, and the
# update panel. A private display and sound server stand in for a desktop:
#   scripts/standalone-screenshots.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR defaults to build/, OUT_DIR to BUILD_DIR/screenshots/standalone. The example pair
# is made by scripts/demo.sh (BUILD_DIR/demo). Writes SIZE-guide.png, SIZE-detecting.png,
# SIZE-result.png and SIZE-update.png for each size. Needs xvfb, openbox, xdotool,
# imagemagick, sox, pulseaudio, pulseaudio-utils and libasound2-plugins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$build/screenshots/standalone}
mkdir -p "$out"
out=$(cd "$out" && pwd)

standalone="$build/plugin/VeltraneAlign_artefacts/Release/Standalone/Veltrane Align"
for tool in Xvfb openbox xdotool import sox pulseaudio pactl; do
  command -v "$tool" > /dev/null || {
    echo "standalone-screenshots: $tool not found (apt-get install xvfb openbox xdotool imagemagick sox" \
         "pulseaudio pulseaudio-utils libasound2-plugins)" >&2
    exit 2
  }
done
[ -x "$standalone" ] || { echo "standalone-screenshots: build the plug-in first (no $standalone)" >&2; exit 2; }
[ -f "$build/demo/boom.wav" ] || { echo "standalone-screenshots: run scripts/demo.sh first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vt-standalone-shots.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2> /dev/null || true; done
  [ -n "${XDG_RUNTIME_DIR:-}" ] && pactl exit 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Device inputs 1-2 carry the lav (the track the plug-in sits on), 3-4 the boom (the
# side-chain), three times over so that a detection of several seconds has sound throughout.
sox "$build/demo/lav.wav" -c 1 -b 16 "$work/lav.wav"
sox "$build/demo/boom.wav" -c 1 -b 16 "$work/boom.wav"
sox -M "$work/lav.wav" "$work/lav.wav" "$work/boom.wav" "$work/boom.wav" -c 4 "$work/pair.wav"
sox "$work/pair.wav" -t raw -r 48000 -b 16 -e signed "$work/pair.raw" repeat 3

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME/.config" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# A sound server whose capture source is a pipe we feed at the real rate (it paces the
# Standalone's device), and whose output goes nowhere.
cat > "$work/server.pa" <<EOF
load-module module-native-protocol-unix
load-module module-null-sink sink_name=nowhere rate=48000
load-module module-pipe-source source_name=pair file=$work/pair.fifo format=s16le rate=48000 channels=4 channel_map=front-left,front-right,rear-left,rear-right
set-default-source pair
set-default-sink nowhere
EOF
pulseaudio -n -F "$work/server.pa" --exit-idle-time=-1 --daemonize=yes --log-target="file:$work/server.log"
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' > "$HOME/.asoundrc"
python3 - "$work/pair.raw" "$work/pair.fifo" <<'EOF' &
import sys, time
data = open(sys.argv[1], "rb").read()
step = 48000 * 4 * 2 // 100  # 10 ms of four 16-bit channels
with open(sys.argv[2], "wb", buffering=0) as pipe:
    start, n = time.monotonic(), 0
    while True:
        for i in range(0, len(data), step):
            pipe.write(data[i:i + step])
            n += 1
            time.sleep(max(0.0, start + n * 0.01 - time.monotonic()))
EOF
pids+=("$!")

display=":$(( 100 + RANDOM % 400 ))"
Xvfb "$display" -screen 0 1700x1100x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=("$!")
export DISPLAY="$display"
sleep 1.5
openbox > "$work/wm.log" 2>&1 &  # without a window manager a resized window is not redrawn
pids+=("$!")
sleep 1

# A release newer than this build, as the update checker's cache would hold it after a check
# a moment ago, so that the window shows its update button without reaching the network.
cache_dir="$XDG_DATA_HOME/Veltrane/Plugins/Veltrane Align"
write_update_cache() {
  mkdir -p "$cache_dir"
  local now
  now=$(date +%s)
  cat > "$cache_dir/update.json" <<EOF
{"last_checked_at": $now, "last_attempt_at": $now, "latest_version": "9.0.0", "published_at": "2027-01-02",
 "download_page": "https://www.veltrane.com/align/download",
 "notes": ["动态模式在演员转身和停顿时更稳定，延迟曲线的均方根误差降到半个样本以内，最大误差不超过两个样本",
           "批处理为整批录音生成一个总览页面，列出每条目标轨的状态、延迟和警告",
           "修正：侧链没有信号时，检测过程中就会提示"],
 "dismissed_version": ""}
EOF
}

wait_window() {
  local id=""
  for _ in $(seq 1 60); do
    id=$(xdotool search --onlyvisible --name "Veltrane Align" 2> /dev/null | tail -1) && [ -n "$id" ] && {
      echo "$id"
      return 0
    }
    sleep 1
  done
  return 1
}

for size in 700x440 920x580 1600x1000; do
  rm -rf "$cache_dir"
  write_update_cache
  # Input unmuted: the Standalone otherwise mutes it against feedback, and the plug-in would
  # capture silence.
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="shouldMuteInput" val="0"/>\n</PROPERTIES>\n' \
    > "$HOME/.config/Veltrane Align.settings"  # the Standalone keeps its settings in ~/.config
  "$standalone" > "$work/standalone-$size.log" 2>&1 &
  pids+=("$!")
  id=$(wait_window) || { echo "standalone-screenshots: no window (see $work/standalone-$size.log)" >&2; exit 1; }
  sleep 2
  xdotool windowsize "$id" "${size%x*}" "${size#*x}"
  sleep 1
  xdotool windowmove "$id" 0 0
  sleep 2
  geometry=$(xdotool getwindowgeometry "$id" | awk '/Geometry/ {print $2}')
  w=${geometry%x*}
  h=${geometry#*x}
  import -window "$id" "$out/$size-guide.png"

  # The footer's detect button is centred 280 px left of the right edge, 33 px above the bottom.
  xdotool mousemove --window "$id" $(( w - 280 )) $(( h - 33 )) click 1
  sleep 9
  import -window "$id" "$out/$size-detecting.png"
  xdotool mousemove --window "$id" $(( w - 280 )) $(( h - 33 )) click 1
  sleep 5
  import -window "$id" "$out/$size-result.png"

  # The update button is the header's rightmost control.
  xdotool mousemove --window "$id" $(( w - 45 )) 56 click 1
  sleep 2
  import -window "$id" "$out/$size-update.png"
  echo "screenshots ($w x $h): $out/$size-{guide,detecting,result,update}.png"
  kill "${pids[-1]}" 2> /dev/null || true
  sleep 1
done
