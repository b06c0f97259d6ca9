#!/usr/bin/env bash
# Installs what Zorbel needs to build and run (no test tool or peer), builds it and starts it.
# Without a display it runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBEL_BUILD_TESTS=OFF -DZORBEL_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" --target zorbel
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a "$BUILD_DIR/src/zorbel" "$@"
fi
exec "$BUILD_DIR/src/zorbel" "$@"
