#!/usr/bin/env bash
# Installs what is missing, builds the library, its command and its tests, and
# runs the whole test suite with CTest. The C# binding's test is required: the
# packages it needs are installed here, so a configuration without them fails.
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
