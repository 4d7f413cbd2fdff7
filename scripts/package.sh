#!/usr/bin/env bash
# Builds the Debian package veltrane-align_VERSION_amd64.deb: the command-line tool, the
# VST3 and LV2 plug-ins, the manual page, bash completion and the copyright file, with
# dependencies computed from the binaries. Reuses the Release build in build/ (building
# only what is missing) and checks the package with lintian when it is installed.
#   scripts/package.sh [--build-dir DIR] [--out DIR] [--no-lintian]
# The package lands in the project folder (or --out); install it with
#   apt install ./veltrane-align_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="$root/build"
out="$root"
lintian=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --no-lintian) lintian=0; shift ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

cd "$root"
# shellcheck source=setup.sh
source scripts/setup.sh
# The package test has set up already.
[ -n "${VT_SKIP_SETUP:-}" ] || vt_setup --package

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVT_WERROR=ON >/dev/null
fi
cmake --build "$build" -j"${VT_JOBS:-$(nproc)}" --target veltrane-align VeltraneAlign_VST3 VeltraneAlign_LV2

version=$(sed -n 's/^project(VeltraneAlign VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
artefacts="$build/plugin/VeltraneAlign_artefacts/Release"
[ -d "$artefacts" ] || artefacts="$build/plugin/VeltraneAlign_artefacts"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/veltrane-align"
doc="$pkg/usr/share/doc/veltrane-align"
install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/lib/vst3" "$pkg/usr/lib/lv2" "$pkg/usr/share/man/man1" \
  "$pkg/usr/share/bash-completion/completions" "$pkg/usr/share/veltrane-align" "$doc"

# Stripped copies: the build keeps its symbols for debugging.
install -m 0755 "$build/tools/cli/veltrane-align" "$pkg/usr/bin/veltrane-align"
cp -r "$artefacts/VST3/Veltrane Align.vst3" "$pkg/usr/lib/vst3/"
cp -r "$artefacts/LV2/Veltrane Align.lv2" "$pkg/usr/lib/lv2/"
find "$pkg/usr" -type f \( -name '*.so' -o -path '*/usr/bin/*' \) -exec strip --strip-unneeded \
  --remove-section=.comment --remove-section=.note {} +
find "$pkg/usr/lib" -type f -name '*.so' -exec chmod 0644 {} +
find "$pkg" -type d -exec chmod 0755 {} +
find "$pkg/usr/lib" -type f ! -name '*.so' -exec chmod 0644 {} +

sed "s/@VERSION@/$version/" packaging/veltrane-align.1 | gzip -9n > "$pkg/usr/share/man/man1/veltrane-align.1.gz"
install -m 0644 packaging/veltrane-align.bash "$pkg/usr/share/bash-completion/completions/veltrane-align"
install -m 0755 scripts/install-fonts.sh "$pkg/usr/share/veltrane-align/install-fonts.sh"
install -m 0644 packaging/copyright "$doc/copyright"
{
  echo "veltrane-align ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Veltrane <support@veltrane.com>  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz" "$pkg/usr/share/man/man1/veltrane-align.1.gz"
install -m 0755 packaging/postinst packaging/postrm "$pkg/DEBIAN/"

# Shared-library dependencies, as Debian's own packages compute them. The framework opens
# the X11 libraries of the plug-in window at run time (dlopen), so those are named below.
shlib=$(mkdir -p "$stage/src/debian" && cd "$stage/src" &&
  printf 'Source: veltrane-align\n\nPackage: veltrane-align\nArchitecture: any\n' > debian/control &&
  dpkg-shlibdeps -O -e"$pkg/usr/bin/veltrane-align" -e"$pkg/usr/lib/vst3/Veltrane Align.vst3/Contents/$(uname -m)-linux/Veltrane Align.so" \
    -e"$pkg/usr/lib/lv2/Veltrane Align.lv2/libVeltrane Align.so" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlib" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat > "$pkg/DEBIAN/control" <<CONTROL
Package: veltrane-align
Version: $version
Architecture: $arch
Maintainer: Veltrane <support@veltrane.com>
Installed-Size: $(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $shlib, libx11-6, libxext6, fonts-noto-cjk, python3, python3-fonttools
Recommends: libxcursor1, libxinerama1, libxrandr2, xdg-utils
Section: sound
Priority: optional
Homepage: https://www.veltrane.com/align
Description: align a recording to a reference in time, polarity and phase
 Veltrane Align lines a target recording (say a lavalier) up with a reference
 (say the boom) so that the two sum cleanly: it measures the delay to a
 fraction of a sample, decides the polarity and, on request, matches the phase.
 .
 This package holds the command-line tool veltrane-align, for single files and
 whole shooting days, and the plug-in as VST3 and LV2 for a live insert with
 the reference on its side-chain. All texts are in Simplified Chinese.
CONTROL
(cd "$pkg" && find usr -type f -exec md5sum {} + | sort -k2 > DEBIAN/md5sums)
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

mkdir -p "$out"
deb="$out/veltrane-align_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Z"${VT_DEB_COMPRESSION:-xz}" --build "$pkg" "$deb" >/dev/null
echo "$deb"

if [ "$lintian" = 1 ] && command -v lintian >/dev/null; then
  # Errors fail the package; warnings are listed.
  lintian --tag-display-limit 0 "$deb" || { echo "package: lintian reports errors" >&2; exit 1; }
fi
