#!/usr/bin/env bash
# Runs the test suite of a build tree again and again on two cores beside a
# busy loop on each of them, the way a loaded two-core machine runs it.
#
#   bash scripts/stress-suite.sh BUILD_DIR RUNS [CORES]
#
# CORES names the two processors (default 0,1). As root, each run gets /tmp
# and /dev/shm of its own (a private mount namespace), so that several of
# these loops may run side by side on other cores without meeting. Prints one
# line per run and exits non-zero once a run failed; the failing run's CTest
# output stays in BUILD_DIR/stress-failure-CORES-N.log.
set -euo pipefail

build_dir=${1:?usage: stress-suite.sh BUILD_DIR RUNS [CORES]}
runs=${2:?usage: stress-suite.sh BUILD_DIR RUNS [CORES]}
cores=${3:-0,1}
build_dir=$(cd "$build_dir" && pwd)

busy=()
for core in ${cores//,/ }; do
    taskset -c "$core" sh -c 'while :; do :; done' &
    busy+=($!)
done
trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT

run_suite() {
    taskset -c "$cores" ctest --test-dir "$build_dir" -j4 --timeout 600 --output-on-failure
}

failures=0
for run in $(seq 1 "$runs"); do
    log="$build_dir/stress-run-${cores//,/-}.log"
    started=$(date +%s)
    if [ "$(id -u)" -eq 0 ]; then
        status=0
        unshare --mount --propagation private sh -c '
            mount -t tmpfs -o mode=1777 tmpfs /tmp &&
            mount -t tmpfs -o mode=1777 tmpfs /dev/shm &&
            exec "$@"' sh bash -c "$(declare -f run_suite); cores=$cores build_dir=$build_dir run_suite" \
            >"$log" 2>&1 || status=$?
    else
        status=0
        run_suite >"$log" 2>&1 || status=$?
    fi
    summary=$(grep -E 'tests passed|tests failed' "$log" | tail -n 1 || true)
    echo "run $run: ${summary:-no summary} ($(( $(date +%s) - started )) s)"
    if [ "$status" -ne 0 ]; then
        failures=$((failures + 1))
        cp "$log" "$build_dir/stress-failure-${cores//,/-}-$run.log"
    fi
done
echo "$failures of $runs runs failed"
[ "$failures" -eq 0 ]
