#!/usr/bin/env bash
# Installs what is missing, builds the library, its command and its tests, and
# runs the whole test suite with CTest. The C# binding's test is required: the
# packages it needs are installed here, so a configuration without them fails.
# Run as root, it then runs the tests that skip as root under an unprivileged
# account (setpriv, from util-linux).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

build_dir=${PELLANDRA_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELLANDRA_BUILD_TESTS=ON -DPELLANDRA_BUILD_BENCHMARKS=ON -DPELLANDRA_BUILD_TOOLS=ON \
    -DPELLANDRA_REQUIRE_DOTNET_TESTS=ON "$@"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600

# Two tests are about files that only the superuser can read or examine
# anyway, so as root they skip. As root, they run once more here under an
# unprivileged account (nobody) with a home and a temporary folder of its own;
# a failure or a skip fails the run.
if [ "$(id -u)" -eq 0 ]; then
    echo
    echo "== tests that need an unprivileged account (setpriv, user nobody)"
    unprivileged_uid=65534
    unprivileged_gid=65534
    unprivileged_home=$(mktemp -d "${TMPDIR:-/tmp}/pellandra-unprivileged.XXXXXX")
    trap 'rm -rf "$unprivileged_home"' EXIT
    # TEST_PROGRAM:TEST_NAME
    unprivileged_tests=(
        ini_reader_test:IniReader.UnreadableFileGives101
        platform_files_test:ProbePath.APlaceThatCannotBeExaminedCountsAsFound
    )
    # The programs are copied into the account's folder: the build folder
    # need not be open to it.
    for entry in "${unprivileged_tests[@]}"; do
        cp "$build_dir/tests/${entry%%:*}" "$unprivileged_home/"
    done
    chown -R "$unprivileged_uid:$unprivileged_gid" "$unprivileged_home"
    unprivileged_failed=0
    for entry in "${unprivileged_tests[@]}"; do
        name=${entry#*:}
        status=0
        output=$(cd "$unprivileged_home" && env -i PATH="$PATH" HOME="$unprivileged_home" \
            TMPDIR="$unprivileged_home" setpriv --reuid="$unprivileged_uid" \
            --regid="$unprivileged_gid" --clear-groups \
            "$unprivileged_home/${entry%%:*}" --gtest_filter="$name" 2>&1) || status=$?
        printf '%s\n' "$output"
        # Passed only with GoogleTest's OK line for it: a skip prints another.
        if [ "$status" -ne 0 ] || ! grep -Eq "^\[       OK \] ${name//./\\.} \(" <<<"$output"; then
            echo "FAILED or SKIPPED as an unprivileged user: $name" >&2
            unprivileged_failed=1
        fi
    done
    [ "$unprivileged_failed" -eq 0 ] || exit 1
    echo "passed as an unprivileged user: ${unprivileged_tests[*]#*:}"
fi
