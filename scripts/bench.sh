#!/usr/bin/env bash
# Builds a Release tree in build-bench, runs the end-to-end benchmark (its table
# on standard output), then every microbenchmark.
#
#   bash scripts/bench.sh [--quick]
#
# --quick runs fewer messages per row and shorter microbenchmarks. Nothing here
# fails on a slow machine: the figures are printed, not judged.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for argument in "$@"; do
    case "$argument" in
    --quick) quick=1 ;;
    -h | --help)
        sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "bench.sh: unknown option $argument (try --help)" >&2
        exit 2
        ;;
    esac
done

bash scripts/install-deps.sh bench

build_dir=${PELLANDRA_BENCH_BUILD_DIR:-build-bench}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DPELLANDRA_BUILD_TESTS=OFF -DPELLANDRA_BUILD_TOOLS=OFF -DPELLANDRA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null

e2e_options=()
micro_options=()
if [ "$quick" -eq 1 ]; then
    e2e_options+=(--quick)
    micro_options+=(--benchmark_min_time=0.05)
fi

echo "== end to end"
"$build_dir/bench/e2e/end_to_end" "${e2e_options[@]}"

shopt -s nullglob
for program in "$build_dir"/bench/*_bench; do
    [ -x "$program" ] || continue
    echo
    echo "== $(basename "$program")"
    "$program" "${micro_options[@]}"
done
