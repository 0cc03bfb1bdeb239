#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (clang, AddressSanitizer + UBSan) and runs each for a
# given time, then reports per target: executions, speed, coverage (libFuzzer's cov/ft figures),
# corpus size and findings.  Exits non-zero when any target finds something.
#
#   scripts/fuzz.sh [-j N] [--seeds] [SECONDS] [TARGET...]
#
#   SECONDS   time per target (default 20)
#   TARGET    names such as json_reader_fuzz (default: every target built)
#   -j N      run N targets at once (default 1)
#   --seeds   first rebuild the Python module and rewrite the seed corpora in fuzz/corpus/
#
# Inputs that add coverage are kept between runs in build/fuzz-corpus/<target>/; findings are
# written to build/fuzz-findings/<target>/ and the full output to build/fuzz-logs/<target>.log.
# Replay one with build/fuzz/fuzz/<target> <file>; once fixed, copy it to fuzz/regressions/<target>/
# so that ctest replays it from then on.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$KORVANE_ROOT"

parallel=1 seconds=20 seeds=0 targets=()
while (($#)); do
    case "$1" in
        -j) parallel=$2; shift 2 ;;
        -j*) parallel=${1#-j}; shift ;;
        --seeds) seeds=1; shift ;;
        -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) if [[ -z ${seconds_set:-} && $1 =~ ^[0-9]+$ ]]; then seconds=$1 seconds_set=1; else targets+=("$1"); fi
           shift ;;
    esac
done

if ((seeds)); then
    build_korvane
    python scripts/fuzz_seeds.py
fi

install_fuzz_packages
build=build/fuzz
# -O1 with line tables: quick to compile, fast enough to run, readable stacks; asserts stay on.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$KORVANE_CLANG" -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
    -DKORVANE_FUZZ=ON -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc 2>/dev/null || echo 2)"

if ((${#targets[@]} == 0)); then
    for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

mkdir -p build/fuzz-logs
# Runs one target; its report line goes to build/fuzz-logs/<target>.summary.
run_target() {
    local name=$1 binary="$build/fuzz/$1"
    local corpus="build/fuzz-corpus/$name" findings="build/fuzz-findings/$name" log="build/fuzz-logs/$name.log"
    local seed_dirs=()
    [[ -x $binary ]] || { echo "no fuzz target $name" >&2; return; }
    rm -rf "$findings" && mkdir -p "$corpus" "$findings"
    for dir in "fuzz/corpus/$name" "fuzz/regressions/$name"; do [[ -d $dir ]] && seed_dirs+=("$dir"); done
    local status=0
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -dict=fuzz/json.dict -print_final_stats=1 -artifact_prefix="$findings/" \
        "$corpus" "${seed_dirs[@]}" >"$log" 2>&1 || status=$?
    local execs rate cov ft corp found
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o ' cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
    ft=$(grep -o ' ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
    corp=$(grep -o ' corp: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
    found=$(find "$findings" -type f | wc -l)
    # A crash ends the run before the final statistics; count what the log shows instead.
    [[ -n $execs ]] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
    ((status == 0 && found == 0)) || echo failed >"build/fuzz-logs/$name.failed"
    ((status == 0 && found == 0)) || found="$found (exit $status)"
    printf '%-22s %8s %12s %9s %7s %7s %8s  %s\n' "$name" "$seconds" "${execs:-?}" "${rate:-?}" \
        "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found" >"build/fuzz-logs/$name.summary"
}

for name in "${targets[@]}"; do
    rm -f "build/fuzz-logs/$name.summary" "build/fuzz-logs/$name.failed"
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
    run_target "$name" &
done
wait

failed=0
printf '%-22s %8s %12s %9s %7s %7s %8s  %s\n' target seconds executions exec/s cov ft corpus findings
for name in "${targets[@]}"; do
    cat "build/fuzz-logs/$name.summary" 2>/dev/null || { echo "$name: no report"; failed=1; }
    [[ ! -e "build/fuzz-logs/$name.failed" ]] || failed=1
done
if ((failed)); then
    echo "fuzzing found problems; see build/fuzz-findings/ and build/fuzz-logs/" >&2
    for name in "${targets[@]}"; do
        find "build/fuzz-findings/$name" -type f 2>/dev/null | sed 's/^/  /'
        grep -m3 -E 'ERROR: |runtime error|broken property' "build/fuzz-logs/$name.log" 2>/dev/null | sed 's/^/    /' || true
    done
    exit 1
fi
