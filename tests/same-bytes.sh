#!/usr/bin/env bash
# Usage: tests/same-bytes.sh [--past-four-gib] HOST_TOOL RUNNER...
# Encodes a set of inputs with HOST_TOOL (the x86-64 build, whose bytes the main suite checks
# against the reference encoder, the RFC vectors and the worked examples) and with the command
# RUNNER... (another build of the tool, under qemu-user for example), on one thread and on three,
# with a counts file under the settings' IV, and fails unless every output is the same bytes and
# each tool decodes the other's pair back to the input (the counts files differ by their fresh
# salts: so the other tool checks each one's key check, tag and counts). Run by the cross builds'
# tests.
# --past-four-gib: one sparse input of 4 GiB and a little more instead, whose zeros number more
# than 2^32 and whose last bytes lie past offset 2^32.
set -euo pipefail

past_four_gib=false
if [[ ${1:-} == --past-four-gib ]]; then
    past_four_gib=true
    shift
fi
if (($# < 2)); then
    echo "usage: $0 [--past-four-gib] HOST_TOOL RUNNER..." >&2
    exit 2
fi
host=$1
shift
runner=("$@")
if [[ ! -x $host ]]; then
    echo "$0: no x86-64 tool at $host to compare with: build it first (cmake --workflow --preset test)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HUFFCRYPT_KEY_FILE=$work/key LC_ALL=C
printf 'key = 0123 4567 89ab cdef fedc ba98 7654 3210\niv = 1a2b 3c4d\n' >"$HUFFCRYPT_KEY_FILE"
chmod 600 "$HUFFCRYPT_KEY_FILE"

inputs=$work/inputs
mkdir "$inputs"
here=$(cd "$(dirname "$0")/.." && pwd)
thread_counts=(1 3)
if $past_four_gib; then
    truncate -s $(((1 << 32) + 4099)) "$inputs/sparse"
    printf 'a' | dd of="$inputs/sparse" bs=1 seek=12345 conv=notrunc status=none
    printf 'xyz' | dd of="$inputs/sparse" bs=1 seek=$(((1 << 32) + 1)) conv=notrunc status=none
    # Encoded on three threads only, whose pieces are read past offset 2^32 (decoding reads the
    # whole stream on one): a second encoding would add minutes.
    thread_counts=(3)
else
    # The edge cases of the code and the packing, sizes that end at every byte of a word, text,
    # random and skewed data, and inputs large enough to be cut into several pieces with -T 3.
    : >"$inputs/empty"
    printf 'a' >"$inputs/one-byte"
    head -c 100000 /dev/zero >"$inputs/one-value"
    for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done >"$inputs/every-value-once"
    printf 'abracadabra' >"$inputs/abracadabra"
    for n in 1 2 3 4 5 6 7 8 9; do printf '%0*d' "$n" 0 | tr 0 x >"$inputs/short-$n"; done
    cat "$here"/README.md "$here"/encoder/*.cpp >"$inputs/text"
    head -c 3000001 /dev/urandom >"$inputs/random"
    # Skewed: one value in most places, so that the rare values get long codes.
    head -c 2000000 /dev/urandom | tr '\000-\367' 'a' >"$inputs/skewed"
    for copy in 1 2 3 4 5 6 7 8; do cat "$inputs/text" "$inputs/random"; done >"$inputs/mixed"
    truncate -s 9000017 "$inputs/mixed"
    cp "$here"/fuzz/corpus/round_trip/* "$inputs/"
fi

failures=0
for input in "$inputs"/*; do
    name=$(basename "$input")
    for threads in "${thread_counts[@]}"; do
        expected=$work/expected.$name.$threads actual=$work/actual.$name.$threads
        "$host" -q -T "$threads" --settings-iv --counts "$expected.counts" "$input" "$expected"
        "${runner[@]}" -q -T "$threads" --settings-iv --counts "$actual.counts" "$input" "$actual"
        if ! cmp -s "$expected" "$actual"; then
            echo "different bytes: $name with -T $threads" >&2
            failures=$((failures + 1))
            continue
        fi
        # Decoded into a pipe: the large input's 4 GiB need no room on disk.
        if ! "${runner[@]}" -q -d --counts "$expected.counts" "$expected" - | cmp -s "$input" -; then
            echo "not decoded back: $name with -T $threads" >&2
            failures=$((failures + 1))
        fi
        if ! "$host" -q -d --counts "$actual.counts" "$actual" - | cmp -s "$input" -; then
            echo "its pair not decoded back by $host: $name with -T $threads" >&2
            failures=$((failures + 1))
        fi
    done
done
if ((failures > 0)); then
    echo "$failures of the runs differ from $host" >&2
    exit 1
fi
echo "the same bytes as $host on $(ls "$inputs" | wc -l) inputs with -T ${thread_counts[*]}, and decoded back"
