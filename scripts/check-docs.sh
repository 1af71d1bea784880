#!/usr/bin/env bash
# Runs the code blocks of the README and of docs/ as a user would paste them,
# so that they never drift from the library.
#
#   scripts/check-docs.sh BUILD_FOLDER [PAGE.md ...]   (default: README.md docs/*.md)
#
# Every fenced block carries a marking on the line just before it, an HTML
# comment that a reader of the rendered page does not see:
#
#   <!-- doc-test: file NAME -->     the block is written to the file NAME in the
#                                    page's work folder, for a later run block
#                                    (a C file is compiled as C99 with every
#                                    warning an error as well)
#   <!-- doc-test: run -->           a sh block, run with bash -eu -o pipefail in
#   <!-- doc-test: run N -->         the page's work folder, N times in a row
#   <!-- doc-test: compile -->       a C block, compiled after
#                                    #include <PellandraIPC.h> as C99 with every
#                                    warning an error (declarations, fragments)
#   <!-- doc-test: not-run: WHY -->  not run, for the reason given (root, a
#                                    package install, Windows, an output shown)
#
# A block without a marking, with an unknown one or with a not-run without
# its reason fails the check, and so does every block that fails.
#
# The blocks run against the build installed into a temporary prefix: its
# pellandra first on PATH, PKG_CONFIG_PATH, CMAKE_PREFIX_PATH and
# LD_LIBRARY_PATH at it, a home folder of their own (so the secret that a
# block makes is theirs), and none of the library's variables set. Each run
# may take 120 seconds at most, and ends with all it started.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_FOLDER [PAGE.md ...]" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
shift
pages=("$@")
if [ ${#pages[@]} -eq 0 ]; then
    pages=("$repo/README.md" "$repo"/docs/*.md)
fi
cmake_command=${CMAKE:-cmake}
cc_command=${CC:-cc}

work=$(mktemp -d "${TMPDIR:-/tmp}/pellandra-check-docs.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

failures=0
fail() {
    echo "check-docs: FAIL $*" >&2
    failures=$((failures + 1))
}

prefix=$work/prefix
"$cmake_command" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "check-docs: cmake --install of $build_dir failed" >&2
    exit 1
}
pkg_config_file=$(find "$prefix" -name pellandraipc.pc | head -n 1)
[ -n "$pkg_config_file" ] || { echo "check-docs: no pellandraipc.pc in $prefix" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pkg_config_file")")

# Writes each fenced block of a page into FOLDER/NNN.block and one line per
# block into FOLDER/manifest: number, line of the fence, language, marking.
extract_blocks() {
    local page=$1 folder=$2
    mkdir -p "$folder"
    : >"$folder/manifest"
    awk -v folder="$folder" '
        function fenced(line) { return line ~ /^[ \t]*```/ }
        !inside && fenced($0) {
            language = $0
            sub(/^[ \t]*```/, "", language)
            marking = ""
            if (previous ~ /^<!-- doc-test: .* -->[ \t]*$/) {
                marking = previous
                sub(/^<!-- doc-test: /, "", marking)
                sub(/ -->[ \t]*$/, "", marking)
            }
            count++
            block = sprintf("%s/%03d.block", folder, count)
            printf "" >block
            printf "%03d\037%d\037%s\037%s\n", count, NR, language, marking >>(folder "/manifest")
            inside = 1
            next
        }
        inside && $0 ~ /^[ \t]*```[ \t]*$/ { inside = 0; close(block); previous = ""; next }
        inside { print >>block; next }
        $0 !~ /^[ \t]*$/ { previous = $0 }
        END { if (inside) { print "unclosed block" >"/dev/stderr"; exit 1 } }
    ' "$page"
}

# Runs a sh block in the page's work folder with the installed build, in a
# process group of its own: whatever it leaves running (a receiver whose
# sender failed) is ended with it, and so is a run that takes too long.
run_block() {
    local block=$1 folder=$2 pid watchdog status
    (
        cd "$folder"
        exec env -u XDG_CONFIG_HOME -u PELLANDRA_SECRET_FILE -u PELLANDRA_IGNORE_RECEIPTS \
            HOME="$work/home" PATH="$prefix/bin:$PATH" \
            PKG_CONFIG_PATH="$libdir/pkgconfig" CMAKE_PREFIX_PATH="$prefix" \
            LD_LIBRARY_PATH="$libdir" setsid --wait bash -eu -o pipefail "$block"
    ) &
    pid=$!
    # The time limit: it looks ten times a second whether the run still goes
    # on, and ends with it.
    (
        for ((tenth = 0; tenth < 1200; tenth++)); do
            kill -0 "$pid" 2>/dev/null || exit 0
            sleep 0.1
        done
        kill -KILL -- "-$pid"
    ) >/dev/null 2>&1 &
    watchdog=$!
    status=0
    wait "$pid" || status=$?
    wait "$watchdog" || true
    kill -KILL -- "-$pid" 2>/dev/null || true
    return "$status"
}

compile_block() {
    local block=$1 folder=$2
    { echo '#include <PellandraIPC.h>'; cat "$block"; } >"$folder/fragment.c"
    "$cc_command" -std=c99 -Wall -Wextra -Werror -I"$prefix/include" -c "$folder/fragment.c" \
        -o "$folder/fragment.o"
}

mkdir -p "$work/home"
ran=0 compiled=0 written=0 skipped=0
for page in "${pages[@]}"; do
    name=${page#"$repo"/}
    folder=$work/pages/${name//\//_}
    extract_blocks "$page" "$folder/blocks" || { fail "$name: its blocks cannot be read"; continue; }
    mkdir -p "$folder/run"
    while IFS=$'\037' read -r number line language marking; do
        block=$folder/blocks/$number.block
        where="$name:$line (\`\`\`$language)"
        case $marking in
        "")
            fail "$where: a block without a doc-test marking"
            ;;
        "not-run:"*)
            reason=${marking#not-run:}
            if [ -z "${reason// /}" ]; then
                fail "$where: not-run without its reason"
            else
                skipped=$((skipped + 1))
            fi
            ;;
        "file "*)
            file=$folder/run/${marking#file }
            cp "$block" "$file"
            written=$((written + 1))
            # A C file compiles cleanly on its own too, with every warning an error.
            if [[ $file == *.c ]] && ! "$cc_command" -std=c99 -Wall -Wextra -Werror \
                -I"$prefix/include" -c "$file" -o "$file.o" >"$folder/out" 2>&1; then
                fail "$where: does not compile cleanly:"$'\n'"$(cat "$folder/out")"
            fi
            ;;
        compile)
            if [ "$language" != c ]; then
                fail "$where: only C blocks are compiled"
            elif compile_block "$block" "$folder/run" >"$folder/out" 2>&1; then
                compiled=$((compiled + 1))
            else
                fail "$where: does not compile:"$'\n'"$(cat "$folder/out")"
            fi
            ;;
        run | "run "*)
            times=${marking#run}
            times=${times// /}
            times=${times:-1}
            if [ "$language" != sh ]; then
                fail "$where: only sh blocks are run"
                continue
            fi
            if ! [[ $times =~ ^[1-9][0-9]*$ ]]; then
                fail "$where: run takes a count of runs, not '$times'"
                continue
            fi
            for ((round = 1; round <= times; round++)); do
                if ! run_block "$block" "$folder/run" >"$folder/out" 2>&1 </dev/null; then
                    fail "$where: run $round of $times failed:"$'\n'"$(cat "$folder/out")"
                    break
                fi
            done
            ran=$((ran + 1))
            ;;
        *)
            fail "$where: unknown marking '$marking'"
            ;;
        esac
    done <"$folder/blocks/manifest"
done

echo "check-docs: ${#pages[@]} pages: $ran blocks run, $compiled compiled, $written files" \
    "written, $skipped not run (each with its reason), $failures failed"
[ "$failures" -eq 0 ]
