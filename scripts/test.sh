#!/usr/bin/env bash
# Sets up, builds (Release, in build/) and runs every test.
#   scripts/test.sh          the whole suite
#   scripts/test.sh --tsan   also the plug-in's threaded tests under ThreadSanitizer (build-tsan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=setup.sh
source scripts/setup.sh
vt_setup

tsan=0
for arg in "$@"; do
  case "$arg" in
    --tsan) tsan=1 ;;
    -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

if [ "$tsan" = 1 ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TSAN=ON -DVT_BUILD_BENCH=OFF
  # Only what the threaded tests need: the plug-in, its bundle and their test programs.
  cmake --build build-tsan -j"$jobs" --target plugin_processor_test plugin_realtime_safety_test plugin_vst3_host_test \
    plugin_offline_host_test plugin_status_test worker_pool_test parallel_analysis_test
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L tsan
fi
