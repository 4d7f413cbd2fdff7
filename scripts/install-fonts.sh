#!/usr/bin/env bash
# Makes a face with Simplified Chinese and Latin glyphs available to the plug-in window.
# The window's toolkit reads only single-face font files (.ttf/.otf), while Debian's
# fonts-noto-cjk ships collections (.ttc); this extracts the "Noto Sans CJK SC" faces
# (Regular and Bold) from them as .otf files into a folder the toolkit scans.
#   scripts/install-fonts.sh [FOLDER]
# FOLDER defaults to /usr/local/share/fonts/veltrane as root, else
# ${XDG_DATA_HOME:-~/.local/share}/fonts/veltrane. Needs fonts-noto-cjk and python3-fonttools.
set -euo pipefail

if [ $# -ge 1 ]; then
  dest=$1
elif [ "$(id -u)" -eq 0 ]; then
  dest=/usr/local/share/fonts/veltrane
else
  dest=${XDG_DATA_HOME:-$HOME/.local/share}/fonts/veltrane
fi

# Already there: nothing to do (reading the collections takes a few seconds).
if [ -s "$dest/NotoSansCJKsc-Regular.otf" ] && [ -s "$dest/NotoSansCJKsc-Bold.otf" ]; then
  exit 0
fi

# Debian's interpreter, which has python3-fonttools, even when another python3 comes first.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" - "$dest" <<'PY'
import glob, os, sys, tempfile
from fontTools.ttLib import TTCollection

dest = sys.argv[1]
family = "Noto Sans CJK SC"
sources = sorted(glob.glob("/usr/share/fonts/opentype/noto/NotoSansCJK-*.ttc"))
if not sources:
    sys.exit("install-fonts: no Noto Sans CJK collection found (install fonts-noto-cjk)")
os.makedirs(dest, exist_ok=True)
written = 0
for path in sources:
    for face in TTCollection(path).fonts:
        name = face["name"]
        if name.getDebugName(1) != family:
            continue
        style = name.getDebugName(2) or "Regular"
        target = os.path.join(dest, "NotoSansCJKsc-%s.otf" % style.replace(" ", ""))
        if os.path.exists(target):
            written += 1
            continue
        # Written beside the target and renamed, so a reader never sees half a font.
        fd, tmp = tempfile.mkstemp(dir=dest, suffix=".part")
        os.close(fd)
        try:
            face.save(tmp)
            os.chmod(tmp, 0o644)
            os.replace(tmp, target)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
        written += 1
if written == 0:
    sys.exit("install-fonts: no face named %r in %s" % (family, ", ".join(sources)))
PY
command -v fc-cache >/dev/null && fc-cache -f "$dest" >/dev/null 2>&1 || true
