#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demonstrates with, when any
# is missing (with --host-check also those of scripts/host-check.sh, with --asan clang for the sanitizer and fuzz builds,
# with --browser chromium and xmllint for the browser tests, with --package those of scripts/package.sh and its
# tests). Sourced by test.sh and demo.sh; safe to run on its own.
set -euo pipefail

# The one list of what the project needs from Debian.
VT_PACKAGES=(
  build-essential cmake pkg-config
  libfftw3-dev libsndfile1-dev libcurl4-openssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  espeak-ng sox openssl locales
  juce-modules-source libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
  libxinerama-dev libxcursor-dev libxext-dev libgl-dev
  fonts-noto-cjk python3-fonttools
  clang-format
)

# Only for scripts/host-check.sh, which drives the plug-in in a real host (outside CI).
VT_HOST_CHECK_PACKAGES=(ardour python3-numpy)
# Only for the tests that open the batch index page and the reports in a real browser
# (skipped with a note where missing); test.sh installs them so that CI runs those tests.
VT_BROWSER_PACKAGES=(chromium libxml2-utils)
# Only for scripts/package.sh and the tests of the package and of the LV2 in Debian's LV2
# tools (test.sh --package): building and checking the .deb, lv2ls/lv2info/lv2apply.
VT_PACKAGE_PACKAGES=(dpkg-dev lintian lilv-utils)
# Only for test.sh --asan and the fuzz targets: clang with its sanitizer and libFuzzer runtimes.
VT_SANITIZER_PACKAGES=(clang libclang-rt-14-dev)

vt_missing_packages() {  # [--host-check] [--asan] [--browser] [--package]
  local missing=() wanted=("${VT_PACKAGES[@]}") flag
  for flag in "$@"; do
    case "$flag" in
      --host-check) wanted+=("${VT_HOST_CHECK_PACKAGES[@]}") ;;
      --asan) wanted+=("${VT_SANITIZER_PACKAGES[@]}") ;;
      --browser) wanted+=("${VT_BROWSER_PACKAGES[@]}") ;;
      --package) wanted+=("${VT_PACKAGE_PACKAGES[@]}") ;;
    esac
  done
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

vt_setup() {  # [--host-check] [--asan] [--browser] [--package]
  vt_install_packages "$@"
  # The plug-in window's Chinese needs a single-face CJK font (see install-fonts.sh).
  bash "$(dirname "${BASH_SOURCE[0]}")/install-fonts.sh"
}

vt_install_packages() {  # [--host-check] [--asan] [--browser] [--package]
  local missing
  missing=$(vt_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "Installing: $missing" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  vt_setup "$@"
fi
