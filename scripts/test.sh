#!/usr/bin/env bash
# Installs what Zorbel needs with the test tools and peers, builds everything and runs every test;
# then builds the fuzz targets and the parser tests with clang, ASan and UBSan and runs them briefly
# (ZORBEL_SKIP_FUZZ=1 skips it). Both halves run whatever the first one gave, and the command fails
# when either did (a sanitizer build that fails counts as a failed sanitizer half). With CI set (or
# ZORBEL_TEST_BUSY=1), the g++ suite runs a second time beside as many busy loops as the machine
# has cores, so that a test that needs an idle machine, or fails only now and then, shows as red.
# ZORBEL_TEST_REPEAT=N runs each pass N times over (ctest --repeat until-fail:N).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
BUILD_DIR="${BUILD_DIR:-build}"
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="$(nproc)"
REPEAT="${ZORBEL_TEST_REPEAT:-1}"
BUSY="${ZORBEL_TEST_BUSY:-$([ -n "${CI:-}" ] && echo 1 || echo 0)}"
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
idle=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --repeat "until-fail:$REPEAT" "$@") || idle=1
stage "g++ suite, idle (repeat $REPEAT)"

# The busy loops are this script's own: started here, ended by their PIDs when the pass is over,
# and by the trap when the script ends any other way (a failure, an interrupt).
busy_pids=()
end_busy_loops() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap end_busy_loops EXIT
trap 'end_busy_loops; exit 130' INT
trap 'end_busy_loops; exit 143' TERM
busy=0
if [ "$BUSY" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  echo "== ${#busy_pids[@]} busy loops beside the second pass (PIDs ${busy_pids[*]})"
  (cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --repeat "until-fail:$REPEAT" "$@") || busy=1
  end_busy_loops
  stage "g++ suite, beside $(nproc) busy loops (repeat $REPEAT)"
fi
if [ "$idle" != 0 ] || [ "$busy" != 0 ]; then suite=1; fi
echo "g++ suite: idle pass $([ "$idle" = 0 ] && echo passed || echo failed)$([ "$BUSY" = 1 ] && echo ", busy pass $([ "$busy" = 0 ] && echo passed || echo failed)")"

sanitized=0
if [ "${ZORBEL_SKIP_FUZZ:-0}" != 1 ]; then
  # A failed build is a failed sanitizer half: the g++ half's result is still told below.
  if CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DZORBEL_FUZZ=ON -DZORBEL_BUILD_TESTS=ON -DZORBEL_BUILD_BENCH=OFF &&
     cmake --build "$FUZZ_BUILD_DIR" --target zorbel_fuzz_targets; then
    stage "sanitizer build"
    (cd "$FUZZ_BUILD_DIR" && ctest -L sanitized --output-on-failure -j "$JOBS") || sanitized=1
    stage "sanitizer suite"
  else
    sanitized=1
    echo "sanitizer build failed"
    stage "sanitizer build (failed)"
  fi
fi

if [ "$suite" != 0 ] || [ "$sanitized" != 0 ]; then
  echo "FAILED: g++ suite $([ "$suite" = 0 ] && echo passed || echo failed), sanitizer suite $([ "$sanitized" = 0 ] && echo passed || echo failed)" >&2
  exit 1
fi
