#!/usr/bin/env bash
# Installs what Zorbel needs with the test tools and peers, builds everything and runs every test;
# then builds the fuzz targets and the parser tests with clang, ASan and UBSan and runs them briefly
# (ZORBEL_SKIP_FUZZ=1 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
BUILD_DIR="${BUILD_DIR:-build}"
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="$(nproc)"
export QT_QPA_PLATFORM=offscreen

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBEL_BUILD_TESTS=ON -DZORBEL_BUILD_BENCH=ON
cmake --build "$BUILD_DIR"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" "$@")

if [ "${ZORBEL_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORBEL_FUZZ=ON -DZORBEL_BUILD_TESTS=ON -DZORBEL_BUILD_BENCH=OFF
  cmake --build "$FUZZ_BUILD_DIR" --target zorbel_fuzz_targets
  (cd "$FUZZ_BUILD_DIR" && ctest -L sanitized --output-on-failure -j "$JOBS")
fi
