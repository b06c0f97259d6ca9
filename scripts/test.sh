#!/usr/bin/env bash
# Installs what Zorbel needs with the test tools and peers, builds everything and runs every test;
# then builds the fuzz targets and the parser tests with clang, ASan and UBSan and runs them briefly
# (ZORBEL_SKIP_FUZZ=1 skips it). Both halves run whatever the first one gave, and the command fails
# when either did. With CI set, the g++ suite runs twice over, so that a test that fails only now and
# then shows as red.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
BUILD_DIR="${BUILD_DIR:-build}"
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="$(nproc)"
REPEAT="${ZORBEL_TEST_REPEAT:-$([ -n "${CI:-}" ] && echo 2 || echo 1)}"
export QT_QPA_PLATFORM=offscreen

stage_started=$SECONDS
stage() {
  echo "== $1: $((SECONDS - stage_started)) s"
  stage_started=$SECONDS
}

suite=0
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBEL_BUILD_TESTS=ON -DZORBEL_BUILD_BENCH=ON
cmake --build "$BUILD_DIR"
stage "g++ build"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --repeat "until-fail:$REPEAT" "$@") || suite=1
stage "g++ suite ($REPEAT pass(es))"

sanitized=0
if [ "${ZORBEL_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORBEL_FUZZ=ON -DZORBEL_BUILD_TESTS=ON -DZORBEL_BUILD_BENCH=OFF
  cmake --build "$FUZZ_BUILD_DIR" --target zorbel_fuzz_targets
  stage "sanitizer build"
  (cd "$FUZZ_BUILD_DIR" && ctest -L sanitized --output-on-failure -j "$JOBS") || sanitized=1
  stage "sanitizer suite"
fi

if [ "$suite" != 0 ] || [ "$sanitized" != 0 ]; then
  echo "FAILED: g++ suite $([ "$suite" = 0 ] && echo passed || echo failed), sanitizer suite $([ "$sanitized" = 0 ] && echo passed || echo failed)" >&2
  exit 1
fi
