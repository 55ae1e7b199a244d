#!/usr/bin/env bash
# Builds the libFuzzer targets fuzz_grab and fuzz_recording (fuzz/), checks
# that their seed corpora are what fuzz/make_corpus (from the table of stream
# shapes, tests/stream_shapes.txt) and fuzz/make_recording_corpus write,
# replays the seeds through their ctest
# entries (fuzz_grab_seeds, fuzz_recording_seeds, as a developer runs them),
# then fuzzes grab() and read_recording() for a bounded time each on a
# scratch copy of them.  Any crash or failed check fails the script; libFuzzer
# prints the input that caused it.
#
# Run from the repository root.  Needs clang, libclang-rt-14-dev (libFuzzer and
# the sanitizer runtimes), libusb-1.0-0-dev (its header only), libpcap-dev,
# cmake and pkg-config.  FUZZ_SECONDS overrides the time for fuzz_grab
# (default 60), FUZZ_RECORDING_SECONDS the time for fuzz_recording (default 30).
set -euo pipefail

build=build-fuzz
seconds=${FUZZ_SECONDS:-60}
recording_seconds=${FUZZ_RECORDING_SECONDS:-30}
fresh=
scratch=
cleanup() { rm -rf "$fresh" "$scratch"; }
trap cleanup EXIT

CC=clang CXX=clang++ cmake -S . -B "$build" -DENABLE_FUZZING=ON -DBUILD_TESTING=ON
cmake --build "$build" --target fuzz_grab make_corpus fuzz_recording make_recording_corpus -j1

# check_seeds GENERATOR CORPUS [INPUT...]: the committed corpus is what
# GENERATOR writes from its inputs.
check_seeds() {
    local generator=$1 corpus=$2
    shift 2
    rm -rf "$fresh"
    fresh=$(mktemp -d)
    "$build/fuzz/$generator" "$@" "$fresh"
    if ! diff -r "$fresh" "$corpus"; then
        echo "$corpus differs from what $generator writes: regenerate it" >&2
        exit 1
    fi
}

# fuzz TARGET CORPUS SECONDS WHAT: replays the seeds, then fuzzes a scratch
# copy of them; on a failure prints the input that caused it.
fuzz() {
    local target=$1 corpus=$2 time=$3 what=$4
    echo "== replaying $corpus"
    ctest --test-dir "$build" -R "^${target}_seeds\$" --no-tests=error --output-on-failure

    echo "== fuzzing $what for ${time} s"
    rm -rf "$scratch"
    scratch=$(mktemp -d)
    mkdir "$scratch/corpus" "$scratch/artifacts"
    cp "$corpus"/* "$scratch/corpus/"
    local status=0
    "$build/fuzz/$target" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$scratch/artifacts/" "$scratch/corpus" || status=$?
    if [ "$status" -ne 0 ]; then
        for artifact in "$scratch"/artifacts/*; do
            [ -e "$artifact" ] || continue
            echo "input that failed ($(basename "$artifact")):" >&2
            od -An -tx1 -v "$artifact" >&2
        done
        exit "$status"
    fi
    echo "$target: seeds replayed and ${time} s of fuzzing without a failure"
}

check_seeds make_corpus fuzz/corpus tests/stream_shapes.txt
check_seeds make_recording_corpus fuzz/recording_corpus
fuzz fuzz_grab fuzz/corpus "$seconds" "grab()"
fuzz fuzz_recording fuzz/recording_corpus "$recording_seconds" "read_recording()"
