#!/usr/bin/env bash
# Sets up, checks the formatting, builds (Release, in build/; a warning in our own code
# fails the build) and runs every test.
#   scripts/test.sh          the whole suite
#   scripts/test.sh --tsan   also the plug-in's threaded tests under ThreadSanitizer (build-tsan/)
#   scripts/test.sh --asan   also every test under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Arguments first: --help or a typo must not install anything.
tsan=0
asan=0
for arg in "$@"; do
  case "$arg" in
    --tsan) tsan=1 ;;
    --asan) asan=1 ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

# shellcheck source=setup.sh
source scripts/setup.sh
# The browser tests' chromium and the package tools too, so that those tests run here
# rather than skip (a few seconds on the existing build).
if [ "$asan" = 1 ]; then vt_setup --asan --browser --package; else vt_setup --browser --package; fi

bash scripts/check-format.sh

jobs=${VT_JOBS:-$(nproc)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVT_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "$tsan" = 1 ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TSAN=ON -DVT_BUILD_BENCH=OFF -DVT_WERROR=ON
  # Only what the threaded tests need: the plug-in, its bundle and their test programs.
  cmake --build build-tsan -j"$jobs" --target plugin_processor_test plugin_realtime_safety_test plugin_vst3_host_test \
    plugin_offline_host_test plugin_status_test worker_pool_test parallel_analysis_test input_tracks_test \
    analysis_input_test block_bandpass_test analysis_signals_test veltrane-align
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L tsan
fi

if [ "$asan" = 1 ]; then
  # clang when there is one, else gcc. With clang the same build also holds the fuzz
  # targets (FUZZ_BUILD_DIR=build-asan scripts/fuzz.sh uses it), so the framework is
  # compiled with sanitizers once.
  extra=()
  command -v clang++ >/dev/null && extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVT_FUZZ=ON)
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_ASAN=ON -DVT_BUILD_BENCH=OFF -DVT_WERROR=ON \
    "${extra[@]}"
  # The test programs and what they run (the tool, the bundle); no benchmark, no Standalone.
  cmake --build build-asan -j"$jobs" --target vt_tests
  # Leak checking is on with no suppression: the VST3 host test keeps the bundle mapped
  # under ASan, so what the unloaded module still referenced is not reported as leaked, and
  # the tool loads no font caches of its own.
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
fi
