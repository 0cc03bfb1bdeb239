#!/usr/bin/env bash
# Builds korvane and runs the whole test suite: C++ unit tests (ctest), the thread pool and the
# region sampling under ThreadSanitizer, the Python API tests (pytest), then a short run of every
# fuzz target (scripts/fuzz.sh). With --sanitize, the unit and API tests run against an
# AddressSanitizer + UndefinedBehaviorSanitizer build instead.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$KORVANE_ROOT"
install_wordnet  # the corpus reader's tests parse the real database

sanitize=OFF
[[ "${1:-}" == "--sanitize" ]] && sanitize=ON
jobs=$(nproc 2>/dev/null || echo 2)
# Each stage reports its wall time, so a slow run shows where the time went.
stage_done() { printf '[test] %s done at %d s\n' "$1" "$SECONDS" >&2; }

if [[ $sanitize == OFF ]]; then
    # One build serves both suites: the module with its test hooks and the unit tests share the
    # core's objects, so the core compiles once.
    cpp_build="build/python-tests"
    build_korvane -C build-dir="$cpp_build" -C cmake.define.KORVANE_TEST_HOOKS=ON \
        -C cmake.define.KORVANE_BUILD_TESTS=ON
else
    cpp_build="build/cpp-tests-sanitize"
    cmake -S . -B "$cpp_build" -G Ninja -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=ON \
        -DKORVANE_SANITIZE=ON >/dev/null
    cmake --build "$cpp_build" -j "$jobs"
fi
stage_done "build"
ctest --test-dir "$cpp_build" --output-on-failure -j "$jobs"
stage_done "C++ unit tests"

if [[ $sanitize == OFF ]]; then
    # The pool's tests and the region estimates that run on it, under ThreadSanitizer. Forked
    # children start fresh pools, which ThreadSanitizer only allows with die_after_fork=0.
    cmake -S . -B build/tsan -G Ninja -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=ON -DKORVANE_TSAN=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build/tsan -j "$jobs" --target common_tests geometry_tests
    TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" build/tsan/tests/cpp/common_tests --gtest_brief=1 --gtest_filter='Parallel*'
    TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/cpp/geometry_tests --gtest_brief=1
    stage_done "ThreadSanitizer tests"

    # Two workers: the API tests spend much of their time in servers, browsers and subprocesses.
    python -m pytest -n "$jobs"
    stage_done "Python tests"
    # Every fuzz target for a short while (seconds each, two at a time); a finding fails the run.
    bash scripts/fuzz.sh -j 2 "${KORVANE_FUZZ_SECONDS:-20}"
    stage_done "fuzzing"
else
    # The sanitized module is staged next to the pure-Python package and put first on the path;
    # the interpreter itself is not sanitized, so the runtime is preloaded and leak checks
    # (which would report the interpreter's own allocations) are off.
    stage="build/sanitize-stage"
    cmake -S . -B build/python-sanitize -G Ninja -DKORVANE_SANITIZE=ON -DKORVANE_TEST_HOOKS=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$KORVANE_VENV/bin/python" >/dev/null
    cmake --build build/python-sanitize -j "$jobs"
    rm -rf "$stage" && mkdir -p "$stage"
    cp -r python/korvane "$stage/"
    cmake --install build/python-sanitize --prefix "$stage" >/dev/null
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        PYTHONPATH="$KORVANE_ROOT/$stage" python -m pytest -p no:cacheprovider
fi
