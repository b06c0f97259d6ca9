#!/usr/bin/env bash
# Renders the gallery (every screen and shared control, dark and light, English and Arabic) under
# Xvfb into build/gallery/*.png. Run after building (scripts/test.sh or cmake --build build).
# ZORBEL_GALLERY_ONLY=guide,settings renders only the pages whose names start so.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/gallery}"
mkdir -p "$out"
# The in-app browser page stays on the loopback server: no background traffic of the engine.
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-background-networking --disable-component-update"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/qml/zorbel_gallery "$out"
