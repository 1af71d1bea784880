#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole test suite, then with ThreadSanitizer and runs the tests
# that run threads. Any sanitizer report fails the run, also one from a helper
# process whose exit status no test looks at: every report goes to a file of
# its own, and none may be there at the end.
#
#   scripts/sanitize.sh [address|thread|all]        (default: all)
#
# Build folders: build-asan and build-tsan.
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
case "$which" in
address | thread | all) ;;
*)
    echo "usage: scripts/sanitize.sh [address|thread|all]" >&2
    exit 2
    ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh sanitize

# The tests that run threads themselves or start helpers that do: the log
# front end, writer and start-up, the named locks and mutexes, the secret read
# by many threads at once, the fault tests (16 sending threads) and the
# regression cases, and the checks of who listens (the transport's threads
# judge each pipe). Exchanges between single-threaded processes are left to
# the AddressSanitizer run.
thread_tests='Thread|ConcurrentLines|NamedLock|NamedMutex|ProcessSecret|^Faults\.|^Regression\.|^Claim\.|^Receipt|^WaitUntilReceiverGone\.|^KeptConnection\.|^WhoListens'

configure_and_build() {
    local build_dir=$1 sanitizers=$2
    shift 2
    # -O1 keeps the sanitized builds and runs quick; the benchmarks are left out.
    cmake -S . -B "$build_dir" -DPELLANDRA_SANITIZE="$sanitizers" \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
        -DPELLANDRA_BUILD_BENCHMARKS=OFF -DPELLANDRA_BUILD_FUZZERS=OFF "$@"
    cmake --build "$build_dir" -j "$jobs"
}

# A fresh folder for the reports; hosts that tests run as other accounts
# write theirs there too.
fresh_report_folder() {
    local reports=$1
    rm -rf "$reports"
    mkdir -p "$reports"
    chmod 1777 "$reports"
}

# Runs CTest with the given arguments; fails when a test fails or a report
# was written.
run_tests() {
    local build_dir=$1 reports=$2
    shift 2
    local status=0
    ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900 "$@" || status=$?
    if compgen -G "$reports/*" >/dev/null; then
        echo "== sanitizer reports:" >&2
        for report in "$reports"/*; do
            echo "-- $report" >&2
            cat "$report" >&2
        done
        status=1
    fi
    return "$status"
}

if command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH TSAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
    TSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH
fi

status=0

if [ "$which" = address ] || [ "$which" = all ]; then
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer: build-asan, the whole suite"
    configure_and_build build-asan address,undefined
    reports="$PWD/build-asan/sanitizer-reports"
    fresh_report_folder "$reports"
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    run_tests build-asan "$reports" || status=1
    unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ "$which" = thread ] || [ "$which" = all ]; then
    echo "== ThreadSanitizer: build-tsan, the tests that run threads"
    # None of the selected tests runs the pellandra command.
    configure_and_build build-tsan thread -DPELLANDRA_BUILD_TOOLS=OFF
    listing=$(ctest --test-dir build-tsan -N -R "$thread_tests") || {
        echo "ctest cannot list the tests of build-tsan: $listing" >&2
        exit 1
    }
    selected=$(grep -c 'Test *#' <<<"$listing") || selected=0
    if [ "$selected" -eq 0 ]; then
        echo "no test matches '$thread_tests'" >&2
        exit 1
    fi
    echo "$selected tests selected"
    reports="$PWD/build-tsan/sanitizer-reports"
    fresh_report_folder "$reports"
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$PWD/scripts/tsan-suppressions.txt"
    run_tests build-tsan "$reports" -R "$thread_tests" || status=1
    unset TSAN_OPTIONS
fi

if [ "$status" -ne 0 ]; then
    echo "== sanitized runs failed" >&2
fi
exit "$status"
