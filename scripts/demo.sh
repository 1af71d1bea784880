#!/usr/bin/env bash
# Shows the library at work in one command. It builds the pellandra command,
# makes a secret and a log configuration in a temporary folder, lets a
# receiver take a plain message and then the sleep instruction, lets a second
# receiver (without a final function) take the suicide instruction, and prints
# how each receiver ended and the diagnostic log of the whole exchange.
#
# Nothing outside the build folder and the temporary folder is touched: the
# secret and the log configuration of the demo are its own.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build

# A build folder of its own, without the tests and benchmarks, whose packages
# the demo does not install. The build speaks only when it fails: its output
# goes to a log in the build folder, whose end is shown then.
build_dir=${PELLANDRA_DEMO_BUILD_DIR:-build-demo}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
build_log=$build_dir/demo-build.log
echo "Building the pellandra command in $build_dir (output in $build_log) ..."
if ! {
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPELLANDRA_BUILD_TESTS=OFF -DPELLANDRA_BUILD_BENCHMARKS=OFF -DPELLANDRA_BUILD_TOOLS=ON &&
        cmake --build "$build_dir" -j "$jobs" --target pellandra
} >"$build_log" 2>&1; then
    tail -n 30 "$build_log" >&2
    echo "demo: the build failed; its whole output is in $build_log" >&2
    exit 1
fi

tool=$build_dir/tools/pellandra/pellandra
work=$(mktemp -d "${TMPDIR:-/tmp}/pellandra-demo.XXXXXX")
# Unique per run, so that two demos at once do not meet on one channel.
channel_sleep=demo-$$
channel_suicide=demo2-$$
receiver_sleep=""
receiver_suicide=""
# A receiver that gets no instruction ends after this many seconds (its
# --timeout ends the command with status 3).
receiver_limit=60

cleanup() {
    local pid
    for pid in "$receiver_sleep" "$receiver_suicide"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    # A receiver that was stopped leaves its socket file behind.
    local channel socket
    for channel in "$channel_sleep" "$channel_suicide"; do
        socket=/tmp/$channel.ipc
        if [ -S "$socket" ] && [ -O "$socket" ]; then
            rm -f "$socket"
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The library reads the secret from here, and finds the log configuration in
# the folder that WINDIR names.
export PELLANDRA_SECRET_FILE=$work/envelope-secret
export WINDIR=$work
printf '[ZOVPellandra]\r\nLog File=%s\r\nLog Level=5\r\n' "$work/demo.log" >"$work/ZOVPellandra.ini"

echo
echo "== Secret and log configuration"
secret_path=$("$tool" secret generate)
echo "secret written to $secret_path"
echo "log configuration: $work/ZOVPellandra.ini"

# Sends once the receiver of the channel is up. A receiver logs that it holds
# its exist lock; until then a send would fail at once, so it is also retried.
send_when_ready() {
    local channel=$1 receiver=$2
    shift 2
    local attempt
    for attempt in $(seq 1 50); do
        if grep -qsF "[$channel] Enable receiver get exist mutex lock" "$work"/demo_*.log; then
            break
        fi
        sleep 0.1
    done
    for attempt in $(seq 1 50); do
        if "$tool" send --to "$channel" "$@" 2>"$work/send.err"; then
            return 0
        fi
        if ! kill -0 "$receiver" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    cat "$work/send.err" >&2
    return 1
}

# Waits for a receiver and tells how it ended, with what it printed.
report_receiver() {
    local name=$1 pid=$2 output=$3
    local status=0
    wait "$pid" || status=$?
    if [ "$status" -eq 3 ]; then
        echo "receiver on $name was stopped: no instruction ended it within $receiver_limit s"
    else
        echo "receiver on $name ended with exit status $status"
    fi
    sed 's/^/    | /' "$output"
    return "$status"
}

failed=0

echo
echo "== Receiver on $channel_sleep: a plain message, then the sleep instruction"
"$tool" receive "$channel_sleep" --timeout "$receiver_limit" >"$work/receiver-sleep.out" 2>&1 &
receiver_sleep=$!
if send_when_ready "$channel_sleep" "$receiver_sleep" \
    --from demo-sender --instruction DemoGreeting --message "hello from the demo"; then
    echo "sent a plain message (logged by the receiver, then dropped)"
else
    echo "sending the plain message failed"
    failed=1
fi
if send_when_ready "$channel_sleep" "$receiver_sleep" --from demo-sender --sleep; then
    echo "sent the sleep instruction"
else
    echo "sending the sleep instruction failed"
    failed=1
fi
report_receiver "$channel_sleep" "$receiver_sleep" "$work/receiver-sleep.out" || failed=1
receiver_sleep=""

echo
echo "== Receiver on $channel_suicide in exit mode: the suicide instruction"
"$tool" receive "$channel_suicide" --exit-mode --timeout "$receiver_limit" \
    >"$work/receiver-suicide.out" 2>&1 &
receiver_suicide=$!
if send_when_ready "$channel_suicide" "$receiver_suicide" --from demo-sender --suicide; then
    echo "sent the suicide instruction"
else
    echo "sending the suicide instruction failed"
    failed=1
fi
report_receiver "$channel_suicide" "$receiver_suicide" "$work/receiver-suicide.out" || failed=1
receiver_suicide=""

echo
echo "== Diagnostic log of the exchange"
echo "(The log tags some ordinary steps [Warning] as well: a receiver taking its lock, the length of a send, a message received.)"
if compgen -G "$work/demo_*.log" >/dev/null; then
    sed 's/\r$//' "$work"/demo_*.log
else
    echo "(no log was written)"
    failed=1
fi

echo
if [ "$failed" -eq 0 ]; then
    echo "Demo finished: both receivers ended as instructed."
else
    echo "Demo finished with failures (see above)." >&2
fi
exit "$failed"
