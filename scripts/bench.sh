#!/usr/bin/env bash
# Builds a Release tree in build-bench, runs the end-to-end benchmark (its table
# and goals on standard output; it times `pellandra send` to a live receiver
# beside dbus-send itself), times whole `pellandra send` commands to an absent
# receiver, then runs every microbenchmark.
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
    -DPELLANDRA_BUILD_TESTS=OFF -DPELLANDRA_BUILD_TOOLS=ON -DPELLANDRA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null

e2e_options=()
micro_options=()
if [ "$quick" -eq 1 ]; then
    e2e_options+=(--quick)
    micro_options+=(--benchmark_min_time=0.05)
fi

pellandra=$build_dir/tools/pellandra/pellandra

echo "== end to end"
"$build_dir/bench/e2e/end_to_end" "${e2e_options[@]}" --command "$pellandra"

# The wall time of whole `pellandra send` commands, process start to exit: the
# median and the largest of RUNS, in microseconds.
time_commands() {
    local runs=$1 run started
    shift
    for run in $(seq 1 "$runs"); do
        started=$EPOCHREALTIME
        "$@" >/dev/null 2>&1 || true
        echo "$started $EPOCHREALTIME"
    done | awk '{ print int(($2 - $1) * 1000000) }' | sort -n |
        awk '{ v[NR] = $1 } END { printf "median %.2f ms, largest %.2f ms (%d runs)", v[int((NR + 1) / 2)] / 1000, v[NR] / 1000, NR }'
}

echo
echo "== pellandra send, the whole command"
work=$(mktemp -d "${TMPDIR:-/tmp}/pellandra-bench.XXXXXX")
channel=pellandra-bench-$$
export PELLANDRA_SECRET_FILE=$work/envelope-secret
"$pellandra" secret generate "$PELLANDRA_SECRET_FILE" >/dev/null
"$pellandra" receive "$channel" >/dev/null 2>&1 &
receiver=$!
trap 'kill "$receiver" 2>/dev/null || true; rm -rf "$work" "/tmp/$channel.ipc"' EXIT
for _ in $(seq 1 100); do
    [ -S "/tmp/$channel.ipc" ] && break
    sleep 0.05
done
runs=$([ "$quick" -eq 1 ] && echo 20 || echo 100)
echo "to an absent receiver: $(time_commands "$runs" "$pellandra" send --to "$channel-absent" --instruction bench.note)"
echo "threads of the receiving process: $(ls "/proc/$receiver/task" | wc -l)"
"$pellandra" send --to "$channel" --sleep >/dev/null 2>&1 || true
wait "$receiver" 2>/dev/null || true
unset PELLANDRA_SECRET_FILE

shopt -s nullglob
for program in "$build_dir"/bench/*_bench; do
    [ -x "$program" ] || continue
    echo
    echo "== $(basename "$program")"
    "$program" "${micro_options[@]}"
done
