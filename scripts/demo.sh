#!/usr/bin/env bash
# Sets up, builds the command-line tool, makes an example boom/lav pair and aligns it.
# The target is the reference speech delayed by 100.4 samples, inverted, coloured by a
# filter and with a little noise; the tool should find all of that.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=setup.sh
source scripts/setup.sh
vt_setup

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target veltrane-align
tool="$root/build/tools/cli/veltrane-align"

work="$root/build/demo"
rm -rf "$work" && mkdir -p "$work"
cd "$work"

espeak-ng -v en -s 160 -w speech.wav \
  "Scene twelve, take three. I told you the boat would leave at dawn, and you still missed it."
sox speech.wav -r 48000 -b 24 boom.wav pad 0.2 0.2 norm -3
# 100.4 samples at 48 kHz: pad by 1004 samples at ten times the rate, then come back down.
sox boom.wav -r 480000 up.wav
# (sox trims before it resamples, so the length is counted at the high rate)
sox up.wav -r 48000 -b 24 shifted.wav pad 1004s trim 0 "$(( $(soxi -s boom.wav) * 10 ))s"
sox shifted.wav coloured.wav vol -1 bass +4 120 equalizer 3500 1q -3
sox -n -r 48000 -b 24 hiss.wav synth "$(soxi -D boom.wav)" whitenoise vol 0.003
sox -m coloured.wav hiss.wav -b 24 lav.wav

echo "Example pair: $work/boom.wav (reference), $work/lav.wav (target: 100.4 samples late, inverted)"
status=0
"$tool" align --reference boom.wav --target lav.wav --max-delay-ms 50 -o aligned --overwrite || status=$?
echo "Aligned target: $work/aligned/lav.wav, result document: $work/aligned/result.json"

# How the sum of boom and lav changed: RMS level of the mix over 100 Hz - 8 kHz.
sum_level() { sox -m "$1" "$2" -n sinc 100-8000 stats 2>&1 | awk '/^RMS lev dB/ {print $4}'; }
before=$(sum_level boom.wav lav.wav)
after=$(sum_level boom.wav aligned/lav.wav)
echo "Summed level of boom + lav (100 Hz - 8 kHz): before ${before} dB, after ${after} dB," \
     "change $(awk -v a="$after" -v b="$before" 'BEGIN {printf "%+.1f", a - b}') dB"
exit "$status"
