#!/usr/bin/env bash
# Renders the gallery (every screen and shared control, dark and light, English, Arabic and French) under
# Xvfb, once with OpenGL into build/gallery/*.png and once with Qt Quick's software renderer (what
# Zorbel picks on displays without direct rendering: virtual machines, remote desktops, Xvfb) into
# build/gallery/software/*.png. Run after building (scripts/test.sh or cmake --build build).
# ZORBEL_GALLERY_ONLY=guide,settings renders only the pages whose names start so;
# ZORBEL_GALLERY_RENDERERS=software (or opengl) renders with that one only;
# ZORBEL_GALLERY_LANGS=fr,ar renders those languages only; ZORBEL_GALLERY_SIZE=700x500 renders every
# page at that window size (with QT_SCALE_FACTOR=1.5 or 2 for other scales); the "long-" pages hold
# long names and addresses, 10,000 files, TB sizes and speeds of 0 and of GB/s.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/gallery}"
renderers="${ZORBEL_GALLERY_RENDERERS:-opengl software}"
# The in-app browser page stays on the loopback server: no background traffic of the engine.
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-background-networking --disable-component-update"
for renderer in $renderers; do
  case "$renderer" in
    opengl)
      mkdir -p "$out"
      QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/qml/zorbel_gallery "$out" ;;
    software)
      mkdir -p "$out/software"
      # As the program sets itself up for it: the software renderer and no OpenGL at all.
      QT_QUICK_BACKEND=software QT_XCB_GL_INTEGRATION=none QT_QPA_PLATFORM=xcb \
        xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/qml/zorbel_gallery "$out/software" ;;
    *) echo "gallery: unknown renderer $renderer (opengl or software)" >&2; exit 2 ;;
  esac
done
