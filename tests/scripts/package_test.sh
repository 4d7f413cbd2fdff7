#!/usr/bin/env bash
# The Debian package as a user gets it: built from the existing build, unpacked into a
# temporary root (dpkg -x, no installation), and used from there: the tool aligns a
# boom/lav pair, Debian's LV2 tools find the bundle, read its ports and run audio through
# it, and the VST3 loads in the framework's VST3 host. Exits 77 (skipped) without dpkg-deb, lilv-utils or sox.
#   package_test.sh PROJECT_ROOT BUILD_DIR WORK_DIR VST3_HOST_TEST
set -euo pipefail
root=$1 build=$2 work=$3 vst3_test=$4

for tool in dpkg-deb dpkg-shlibdeps lv2ls lv2info lv2apply sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is missing (scripts/setup.sh --package installs what this test needs)"
    exit 77
  fi
done

rm -rf "$work" && mkdir -p "$work/home" "$work/out"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state"
export VELTRANE_UPDATE_CHECK=0
fail() { echo "FAIL: $*" >&2; exit 1; }

# Uncompressed: the test checks the contents, not the size. setup is done by the caller.
VT_DEB_COMPRESSION=none VT_SKIP_SETUP=1 bash "$root/scripts/package.sh" --build-dir "$build" --out "$work/out" \
  --no-lintian >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; fail "package.sh failed"; }
deb=$(ls "$work"/out/veltrane-align_*_*.deb)
pkgroot="$work/root"
dpkg -x "$deb" "$pkgroot"

# What the package says about itself.
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libsndfile1 libfftw3-single3 libcurl4 fonts-noto-cjk python3-fonttools; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
grep -q "GPL-3.0-or-later" "$pkgroot/usr/share/doc/veltrane-align/copyright" || fail "copyright names no licence"
man -l "$pkgroot/usr/share/man/man1/veltrane-align.1.gz" 2>"$work/man.err" | grep -q "退出码" ||
  fail "the manual page does not render"
[ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "the manual page renders with warnings"; }

# Every option the tool lists is completed, and the completion offers none it lacks.
tool="$pkgroot/usr/bin/veltrane-align"
completion="$pkgroot/usr/share/bash-completion/completions/veltrane-align"
listed=$("$tool" --help 2>&1 | grep -oE -- '--[a-z][a-z-]+' | sort -u)
completed=$(grep -oE -- '--[a-z][a-z-]+' "$completion" | sort -u)
[ "$listed" = "$completed" ] || fail "completion and --help differ: $(diff <(echo "$listed") <(echo "$completed") | tr '\n' ' ')"

# The tool from the package: a lav 37 samples late and inverted is found and aligned.
cd "$work"
sox -n -r 48000 -b 24 boom.wav synth 4 pinknoise vol 0.4 fade 0.05 4 0.05
sox boom.wav -b 24 lav.wav pad 37s trim 0 4 vol -0.8
"$tool" align --reference boom.wav --target lav.wav --max-delay-ms 20 -o aligned --quiet ||
  fail "the packaged tool did not align the pair"
grep -q '"delay_samples": *37' aligned/result.json || fail "wrong delay: $(grep -o '"delay_samples"[^,]*' aligned/result.json)"

# The LV2 from the package, as Debian's LV2 tools see it.
export LV2_PATH="$pkgroot/usr/lib/lv2"
uri=https://www.veltrane.com/plugins/align
[ "$(lv2ls)" = "$uri" ] || fail "lv2ls lists: $(lv2ls)"
lv2info "$uri" >info.txt || fail "lv2info failed"
grep -q "Has latency: *yes" info.txt || fail "no latency port"
[ "$(grep -c 'lv2core#AudioPort' info.txt)" = 6 ] || fail "not six audio ports"
[ "$(grep -c 'lv2core#isSideChain' info.txt)" = 2 ] || fail "the Reference ports are not marked as side-chain"
# The parameters are the plug-in's patch properties (lv2info lists ports only).
for symbol in detect compare processMode phaseAlign maxDelay; do
  grep -q "^plug:$symbol\$" "$LV2_PATH/Veltrane Align.lv2/dsp.ttl" || fail "parameter $symbol missing"
done

# Audio through the LV2 offline, in Debian's lv2apply: four input channels (the main input,
# then the side-chain), two out. With nothing detected the plug-in passes the main input
# through at its reported latency (2952 samples at 48 kHz, "±50 ms"), to the sample.
sox -n -r 48000 -c 4 -b 32 -e floating-point in4.wav synth 2 pinknoise vol 0.3
lv2apply -i in4.wav -o through.wav "$uri" || fail "lv2apply could not run the LV2"
[ "$(soxi -c through.wav)" = 2 ] && [ "$(soxi -s through.wav)" = 96000 ] || fail "lv2apply wrote $(soxi through.wav)"
sox in4.wav -b 32 -e floating-point expected.wav remix 1 2 pad 2952s trim 0 96000s
peak=$(sox -m -v 1 through.wav -v -1 expected.wav -n stats 2>&1 | awk '/^Pk lev dB/ {print $4}')
[ "$peak" = "-inf" ] || fail "the LV2's output is not its input 2952 samples later (difference peaks at $peak dB)"

# The VST3 from the package, in the framework's VST3 host.
VT_TEST_VST3_BUNDLE="$pkgroot/usr/lib/vst3/Veltrane Align.vst3" "$vst3_test" \
  --gtest_filter='Vst3Host.IdentityBusesAndParameters:Vst3Host.ReportedLatencyFollowsTheParameters' ||
  fail "the packaged VST3 does not load"
echo "package test passed: $deb"
