#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demonstrates with,
# when any is missing. Sourced by test.sh and demo.sh; safe to run on its own.
set -euo pipefail

# The one list of what the project needs from Debian.
VT_PACKAGES=(
  build-essential cmake pkg-config
  libfftw3-dev libsndfile1-dev libcairo2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  espeak-ng sox
  juce-modules-source libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
  libxinerama-dev libxcursor-dev libxext-dev libgl-dev
)

vt_missing_packages() {
  local missing=()
  for p in "${VT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

vt_setup() {
  local missing
  missing=$(vt_missing_packages)
  [ -z "$missing" ] && return 0
  echo "Installing: $missing" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  vt_setup
fi
