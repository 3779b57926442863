#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The heapint authors
# SPDX-License-Identifier: MIT
#
# Start-up time and peak memory of heapint, side by side with /bin/true, the
# floor for a dynamically linked program on this machine.
#
#   bench/startup.sh [BINARY]        BINARY defaults to build/heapint in the
#                                    repository, from wherever it is run
#
# RUNS (default 2000) sets the timed runs of each command, RSS_RUNS (default 101)
# the runs whose peak RSS is taken; each must be a positive whole number. Needs
# hyperfine and GNU time (Debian packages hyperfine and time); where valgrind is
# installed, the instructions of one run are counted too. It reports figures
# and fails only on errors. The shared runtime's build, for comparison:
#
#   cmake -B build-shared -D HEAPINT_STATIC_RUNTIME=OFF
#   cmake --build build-shared --target heapint
#   bench/startup.sh build-shared/heapint
#
# Reading the figures:
# - Each ratio is against /bin/true in the same run. Times and peak RSS move
#   from run to run, so run the script twice; a single RSS reading moves by
#   a few hundred KiB with where the binary lands in memory, hence the median.
# - The instruction count repeats for the same binary, but the loader and the
#   C library read the environment and /etc/ld.so.cache at start-up: another
#   environment (env -i) or a library installed since gives another count.
#   With the shared libstdc++, most of it is the loader's work before main.
# - A figure holds for the binary and the machine it was taken on, which the
#   output's first two lines name: keep the whole output with any figure
#   taken from it. It holds for another build only where the binary's sha256
#   is the same, and is measured again where it is not.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$repo/build/heapint}
runs=${RUNS:-2000}
rss_runs=${RSS_RUNS:-101}
floor=/bin/true

die() {
    echo "startup.sh: $*" >&2
    exit 1
}
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive whole number, not '$runs'"
[[ $rss_runs =~ ^[1-9][0-9]*$ ]] || die "RSS_RUNS must be a positive whole number, not '$rss_runs'"
[[ -f $bin && -x $bin ]] || die "$bin is not an executable; build it first, in the repository: cmake -B build && cmake --build build --target heapint"
command -v hyperfine >/dev/null || die "hyperfine is not installed (Debian package hyperfine)"
[[ -x /usr/bin/time ]] || die "/usr/bin/time is not installed (Debian package time)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Start-up: hyperfine with no shell in between, which splits a command into
# words as a shell would, hence the quoting. The commands are named, so that
# the CSV, which gives seconds, holds no path that could have a comma in it.
hyperfine -N --style none --warmup 200 --runs "$runs" --export-csv "$tmp/times.csv" \
    -n heapint -n floor "$(printf %q "$bin")" "$floor" >/dev/null 2>"$tmp/hyperfine.err" || {
    cat "$tmp/hyperfine.err" >&2
    die "hyperfine failed"
}
# ms NAME COLUMN: a figure of the command NAME, in milliseconds.
ms() {
    awk -F, -v name="$1" -v col="$2" '
        NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) c = i }
        NR > 1 && $1 == name && c { printf "%.3f", $c * 1000 }' "$tmp/times.csv"
}

# Peak resident set size in KiB, the median of several runs.
peak_rss() {
    for _ in $(seq "$rss_runs"); do
        /usr/bin/time -f %M -o "$tmp/rss" "$1" >/dev/null
        cat "$tmp/rss"
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Instructions of one run, counted by callgrind (repeatable, unlike time).
instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        awk '/Collected/ { print $NF }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
row() {
    [[ $2 =~ ^[0-9.]+$ && $3 =~ ^[0-9.]+$ ]] || die "$1: no figure read ('$2', '$3')"
    printf '%-26s %14s %14s %8s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"
}

echo "binary: $bin ($(wc -c <"$bin") bytes, sha256 $(sha256sum <"$bin" | cut -c 1-64))"
cpu=$(awk -F ': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "machine: $(date -u +%F), $(uname -sr), ${cpu:-a processor of unknown model} ($(nproc) available)," \
    "load average $(cut -d ' ' -f 1 /proc/loadavg); $runs timed runs each, peak RSS over $rss_runs"
printf '%-26s %14s %14s %8s\n' "" heapint "$floor" ratio
row "start-up, mean (ms)" "$(ms heapint mean)" "$(ms floor mean)"
row "start-up, median (ms)" "$(ms heapint median)" "$(ms floor median)"
row "peak RSS, median (KiB)" "$(peak_rss "$bin")" "$(peak_rss "$floor")"
if command -v valgrind >/dev/null; then
    row "instructions (callgrind)" "$(instructions "$bin")" "$(instructions "$floor")"
else
    echo "instructions: not counted, valgrind is not installed (Debian package valgrind)"
fi
