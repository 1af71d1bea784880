#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs all of them at once for SECONDS each
# (default 60). Fails on any crash, leak, time-out or broken property; the
# input that caused it is kept in the build folder's artifacts/.
#
#   scripts/fuzz.sh [SECONDS]
#
# Build folder: build-fuzz (or PELLANDRA_FUZZ_BUILD_DIR). The corpus that a run
# grows is kept in its corpus/ folder for the next run; fuzz/corpus/ holds the
# seeds and is only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: scripts/fuzz.sh [SECONDS]" >&2
    exit 2
fi
build_dir=${PELLANDRA_FUZZ_BUILD_DIR:-build-fuzz}
targets=(envelope_fuzz ini_fuzz utf_fuzz)
jobs=$(nproc 2>/dev/null || echo 2)

# A clang whose libFuzzer links and whose standard library support has
# std::source_location (clang 15 or later with the system's libstdc++).
usable_clang() {
    local compiler=$1 probe
    command -v "$compiler" >/dev/null || return 1
    probe=$(mktemp -d)
    cat >"$probe/probe.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
#include <source_location>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) {
    return static_cast<int>(std::source_location::current().line()) - 5;
}
EOF
    local result=0
    "$compiler" -std=c++20 -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" \
        -o "$probe/probe" >/dev/null 2>&1 || result=1
    rm -rf "$probe"
    return "$result"
}

find_clang() {
    local version
    for version in "" -19 -18 -17 -16 -15; do
        if usable_clang "clang++$version"; then
            echo "$version"
            return 0
        fi
    done
    return 1
}

bash scripts/install-deps.sh fuzz
version=$(find_clang) || {
    echo "No clang of version 15 or later builds a fuzz target here;" \
        "scripts/install-deps.sh fuzz installs clang-16 and libclang-rt-16-dev" >&2
    exit 1
}
echo "== building with clang++$version in $build_dir"
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER="clang++$version" -DCMAKE_C_COMPILER="clang$version" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLANDRA_BUILD_FUZZERS=ON -DPELLANDRA_BUILD_TESTS=OFF \
    -DPELLANDRA_BUILD_BENCHMARKS=OFF -DPELLANDRA_BUILD_TOOLS=OFF -DPELLANDRA_SANITIZE=
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

if command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

artifacts="$build_dir/artifacts"
logs="$build_dir/logs"
mkdir -p "$artifacts" "$logs"
echo "== fuzzing ${targets[*]} for $seconds s each, at once"
pids=()
for target in "${targets[@]}"; do
    name=${target%_fuzz}
    mkdir -p "$build_dir/corpus/$name"
    dictionary=()
    if [ -f "fuzz/$name.dict" ]; then
        dictionary=("-dict=fuzz/$name.dict")
    fi
    # 4096 bytes: a receiver never hands a longer text to the reader, and a
    # longer configuration line is read in pieces anyway.
    "$build_dir/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "${dictionary[@]}" "$build_dir/corpus/$name" "fuzz/corpus/$name" \
        >"$logs/$name.log" 2>&1 &
    pids+=("$!")
done

status=0
for index in "${!targets[@]}"; do
    target=${targets[$index]}
    name=${target%_fuzz}
    result=0
    wait "${pids[$index]}" || result=$?
    log="$logs/$name.log"
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    coverage=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' || true)
    if [ "$result" -eq 0 ]; then
        echo "$target: ${executions:-?} executions in $seconds s, ${coverage:-no coverage figures}, no finding"
    else
        status=1
        echo "$target: FAILED (exit $result) after ${executions:-?} executions; its log:" >&2
        tail -n 60 "$log" >&2
    fi
done
if [ "$status" -ne 0 ]; then
    echo "== fuzzing found faults; the inputs are in $artifacts" >&2
fi
exit "$status"
