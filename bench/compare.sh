#!/usr/bin/env bash
# End-to-end comparison of the built tool with the tools users would pick instead, on the same
# files in the same run: interleaved runs in a rotating order, best of 7, inputs from the page
# cache, earlier outputs synced to the disk before each timed run, one thread unless a row says otherwise.
# Encoding on one thread and on every core is timed with --counts too (a fresh IV and salt, the
# counts file and the pair's tag), and decoding, of pairs made with --counts, with -d and -t.
#
#   cmake --preset bench && cmake --build --preset bench && bench/compare.sh [WORKDIR]
#   BASELINE=/other/build/bench/huffcrypt bench/compare.sh   # adds that build's rows
#
# Needs zstd, lz4, openssl and GNU time, and perf for the row of one run's start-up (left out
# without it). Inputs (made once, deterministically, in WORKDIR, default build/bench/compare):
# text (man pages and headers), binary (executables and libraries), random and skewed (seeded),
# 100 MiB each, a 1 GiB text and a 1 GiB binary for scaling, 200 files of 4 KiB of the text, and
# for the runs over many files 1000 files of 4 KiB and 100 of 1 MiB of it. The 1 GiB rows of -T 0
# are timed with the output on this file system and on tmpfs (TMPFS, default /dev/shm).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bench"
work="${1:-$bin/compare}"
runs="${RUNS:-7}"
size=$((100 << 20))
mkdir -p "$work"
cd "$work"

for tool in zstd lz4 openssl /usr/bin/time "$bin/huffcrypt" "$bin/bench/cryptopp_rabbit_file" "$bin/bench/make_input" \
    "$bin/bench/core_rates"; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool not found (build the bench preset; apt-get install zstd lz4 openssl time)" >&2; exit 1; }
done

# Concatenates the files listed on stdin, over and over, to exactly $1 bytes.
fill_to() {
    local target=$1 out=$2
    local list; list=$(mktemp)
    cat > "$list"
    : > "$out.part"
    while [ "$(stat -c %s "$out.part")" -lt "$target" ]; do
        while IFS= read -r file; do cat "$file"; done < "$list" >> "$out.part"
    done
    head -c "$target" "$out.part" > "$out"
    rm -f "$out.part" "$list"
}

if [ ! -s text ]; then
    echo "making text" >&2
    { find /usr/share/man -type f -name '*.gz' | LC_ALL=C sort | while IFS= read -r page; do zcat "$page"; done
      find /usr/include -type f -name '*.h' -print0 | LC_ALL=C sort -z | xargs -0 cat; } > text.source
    echo text.source | fill_to "$size" text
    rm -f text.source
fi
if [ ! -s binary ]; then
    echo "making binary" >&2
    { find /usr/bin -maxdepth 1 -type f; find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*'; } \
        | LC_ALL=C sort | fill_to "$size" binary
fi
[ -s random ] || "$bin/bench/make_input" random "$size" 1 > random
[ -s skewed ] || "$bin/bench/make_input" skewed "$size" 2 > skewed
[ -s text1g ] || { echo text | fill_to $((1 << 30)) text1g; }
[ -s binary1g ] || { echo binary | fill_to $((1 << 30)) binary1g; }
shm="${TMPFS:-/dev/shm}"
smallFiles=200
if [ ! -d small ]; then
    rm -rf small.part
    mkdir small.part
    for ((file = 0; file < smallFiles; file++)); do
        dd if=text of="small.part/$file" bs=4096 skip=$((file * 61)) count=1 status=none
    done
    mv small.part small
fi
# Many files in one run: pieces of the text, each from its own offset.
make_files() {  # DIR COUNT BLOCKS-OF-4-KIB
    [ -d "$1" ] && return 0
    rm -rf "$1.part"
    mkdir "$1.part"
    for ((file = 0; file < $2; file++)); do
        dd if=text of="$1.part/$file" bs=4096 skip=$((file * 97 % 20000)) count="$3" status=none
    done
    mv "$1.part" "$1"
}
make_files many4k 1000 1
make_files many1m 100 256

# The key's iv line is the keystream of the rows without --counts (a key from --new-key has none,
# and such a run would refuse to start); with --counts every run draws its own IV and salt.
key="$work/key"
printf 'key = 1a2b 3c4d 5e6f 7a8b 9c0d 1e2f 3a4b 5c6d\niv = 01234567 89abcdef\n' > "$key"
chmod 600 "$key"
export HUFFCRYPT_KEY_FILE="$key"

# name|command with IN and OUT
tools=(
    "cat|cat IN > /dev/null"
    "huffcrypt|$bin/huffcrypt IN OUT > /dev/null"
    "huffcrypt --counts|$bin/huffcrypt --counts OUT.counts IN OUT > /dev/null"
    "zstd -1|zstd -1 --single-thread -q -f IN -o OUT"
    "lz4 -1|lz4 -1 -q -f IN OUT"
    "openssl chacha20|openssl enc -chacha20 -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f -iv 000102030405060708090a0b0c0d0e0f -in IN -out OUT"
    "cryptopp rabbit|$bin/bench/cryptopp_rabbit_file IN OUT > /dev/null"
)
# BASELINE=path/to/another/huffcrypt adds it as rows (one thread, -T 0, -d), for a before-and-after
# in one run.
[ -z "${BASELINE:-}" ] || tools+=("huffcrypt baseline|$BASELINE IN OUT > /dev/null")
# Decoding, on encodings and counts files made once below: beside zstd -d of a zstd -1 file.
# Each pair's tag is checked in a pass of its own before the decoding pass; -t does both passes
# and writes nothing.
decoding=(
    "huffcrypt -d|$bin/huffcrypt -d --counts IN.counts IN.hc OUT > /dev/null"
    "huffcrypt -d -T 0|$bin/huffcrypt -d -T 0 --counts IN.counts IN.hc OUT > /dev/null"
    "huffcrypt -t|$bin/huffcrypt -t --counts IN.counts IN.hc > /dev/null"
    "huffcrypt -t -T 0|$bin/huffcrypt -t -T 0 --counts IN.counts IN.hc > /dev/null"
    "zstd -d|zstd -d -q -f IN.zst -o OUT"
)
# Threads: every core against zstd on every core, and on two cores (taskset) against one thread.
threaded=(
    "huffcrypt -T 0|$bin/huffcrypt -T 0 IN OUT > /dev/null"
    "huffcrypt -T 0 --counts|$bin/huffcrypt -T 0 --counts OUT.counts IN OUT > /dev/null"
    "zstd -1 -T0|zstd -1 -T0 -q -f IN -o OUT"
    "huffcrypt -T 1, 2 cores|taskset -c 0,1 $bin/huffcrypt -T 1 IN OUT > /dev/null"
    "huffcrypt -T 0, 2 cores|taskset -c 0,1 $bin/huffcrypt -T 0 IN OUT > /dev/null"
)
# The 1 GiB inputs' -T 0 with the output on tmpfs (SHM: a file there), where making room for the
# output allocates and clears its pages.
onTmpfs=("huffcrypt -T 0, output on tmpfs|$bin/huffcrypt -T 0 IN SHM > /dev/null")
if [ "$(stat -f -c %T "$shm" 2>/dev/null)" != tmpfs ]; then
    echo "compare.sh: $shm is not a tmpfs (set TMPFS): no rows with the output on tmpfs" >&2
    onTmpfs=()
fi
# The threaded rows timed on every input: -T 0 with and without --counts, and the baseline's.
alongside=(0 1)
if [ -n "${BASELINE:-}" ]; then
    alongside+=(5 6)
    threaded+=("huffcrypt baseline -T 0|$BASELINE -T 0 IN OUT > /dev/null"
               "huffcrypt baseline -T 0 --counts|$BASELINE -T 0 --counts OUT.counts IN OUT > /dev/null")
    decoding+=("huffcrypt baseline -d|$BASELINE -d --counts IN.counts IN.hc OUT > /dev/null"
               "huffcrypt baseline -d -T 0|$BASELINE -d -T 0 --counts IN.counts IN.hc OUT > /dev/null")
fi

# Many small files, a run each: what a run costs around its bytes (starting, reading the key,
# building the code, committing the output), beside tools that start as often.
small=(
    "huffcrypt|for f in IN/*; do $bin/huffcrypt \"\$f\" OUT > /dev/null; done"
    "zstd -1|for f in IN/*; do zstd -1 --single-thread -q -f \"\$f\" -o OUT; done"
    "cat|for f in IN/*; do cat \"\$f\" > OUT; done"
)

# Many files in one run, against a run a file (the two-operand form, with --counts) and zstd over
# the tree; OUT is a directory.
many=(
    "huffcrypt --out-dir|$bin/huffcrypt -q --out-dir OUT -r IN"
    "huffcrypt --out-dir -T 0|$bin/huffcrypt -q -T 0 --out-dir OUT -r IN"
    "huffcrypt loop|mkdir -p OUT && for f in IN/*; do $bin/huffcrypt -q --counts \"OUT/\${f##*/}.hc.counts\" \"\$f\" \"OUT/\${f##*/}.hc\"; done"
    "zstd -1 -r|mkdir -p OUT && zstd -1 -q -r --output-dir-flat OUT IN"
)

declare -A best rss
rates=""  # keystream_bench's rows, one set a round
cores=""  # core_rates' lines, two a round
measure() {  # input "name|command" slot
    local input=$1 row=$2 index=$3
    local name="${row%%|*}" command="${row#*|}"
    command="${command//IN/$input}"
    command="${command//OUT/$work/out.$index}"
    command="${command//SHM/$shm/huffcrypt-compare.$index}"
    local start end elapsed word
    # Outputs of earlier runs go to the disk now, not while this one is timed.
    sync
    # What the run reads comes from the page cache: its files, its programs and their libraries.
    # A kernel may page out file pages it sees as cold (this VM's does, with DAMON: pages unread
    # for a minute, which an input read once a round can be), and a run that reads a part of its
    # input from the disk took up to twice as long here.
    for word in $command; do
        [ -f "$word" ] || word=$(command -v "$word" 2>/dev/null) || continue
        [ -f "$word" ] || continue
        cat "$word" > /dev/null
        if [ -x "$word" ]; then ldd "$word" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | xargs -r cat > /dev/null || true; fi
    done
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" bash -c "$command"
    end=$(date +%s%N)
    elapsed=$((end - start))
    local keyname="$input|$name"
    if [ -z "${best[$keyname]:-}" ] || [ "$elapsed" -lt "${best[$keyname]}" ]; then best[$keyname]=$elapsed; fi
    local kb; kb=$(cat "$work/rss")
    if [ -z "${rss[$keyname]:-}" ] || [ "$kb" -gt "${rss[$keyname]}" ]; then rss[$keyname]=$kb; fi
    rm -rf "$work/out.$index" "$work/out.$index.counts" "$shm/huffcrypt-compare.$index"
}

inputs=(text binary random skewed)
# Each input is put in the page cache as reading it from the disk puts it there (large pages
# of cache where the kernel makes them), not as it was left by being written in small pieces,
# which makes every reader slower: drop its cached pages and read it back.
sync
for input in "${inputs[@]}" text1g binary1g; do
    dd if="$input" iflag=nocache count=0 status=none
    cat "$input" > /dev/null
done
cat many4k/* many1m/* > /dev/null
for input in "${inputs[@]}"; do
    [ -s "$input.hc" ] && [ "$input.hc" -nt "$bin/huffcrypt" ] || "$bin/huffcrypt" -q --counts "$input.counts" "$input" "$input.hc"
    [ -s "$input.zst" ] || zstd -1 -q -f "$input" -o "$input.zst"
done
# In a VM the host may run something else on a CPU this machine was running: "steal" in
# /proc/stat. Its share of the CPU time over the rounds says how much of a run's time, on busy
# CPUs, was not this machine's to use.
cpuTimes() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $9 }' /proc/stat; }
read -r busyBefore stealBefore < <(cpuTimes)
for ((run = 1; run <= runs; run++)); do
    echo "run $run of $runs" >&2
    for input in "${inputs[@]}"; do
        # Each run starts with a different tool, so that none is always first after a switch.
        for ((step = 0; step < ${#tools[@]}; step++)); do
            index=$(((run + step) % ${#tools[@]}))
            measure "$input" "${tools[$index]}" "$index"
        done
        # -T 0 with and without --counts (and the baseline's), in turns.
        for ((step = 0; step < ${#alongside[@]}; step++)); do
            index=${alongside[$(((run + step) % ${#alongside[@]}))]}
            measure "$input" "${threaded[$index]}" "t$index"
        done
        for ((step = 0; step < ${#decoding[@]}; step++)); do
            index=$(((run + step) % ${#decoding[@]}))
            measure "$input" "${decoding[$index]}" "d$index"
        done
    done
    measure text1g "${tools[1]}" 1
    for ((step = 0; step < 2; step++)); do
        index=$(((run + step) % 2))
        measure text1g "${threaded[$index]}" "t$index"
    done
    for input in text1g binary1g; do
        for ((step = 0; step < 2; step++)); do
            index=$(((run + step) % 2))
            [ "$input" = text1g ] || measure "$input" "${threaded[$index]}" "t$index"
        done
        for row in "${onTmpfs[@]}"; do measure "$input" "$row" tmpfs; done
    done
    measure text1g "${threaded[2]}" t2
    measure text "${threaded[2]}" t2
    measure text "${threaded[3]}" t3
    measure text "${threaded[4]}" t4
    for ((step = 0; step < ${#small[@]}; step++)); do
        index=$(((run + step) % ${#small[@]}))
        measure small "${small[$index]}" "s$index"
    done
    for input in many4k many1m; do
        for ((step = 0; step < ${#many[@]}; step++)); do
            index=$(((run + step) % ${#many[@]}))
            measure "$input" "${many[$index]}" "m$index"
        done
    done
    # The keystream kernels in memory, once a round like the tools: the best of the rounds is
    # taken, so that a busy or a quiet moment of a shared machine does not set the limit alone.
    rates+=$'\n'$("$bin/bench/keystream_bench" --benchmark_filter='/16777216' --benchmark_format=csv 2>/dev/null)
    # What every core, and cores 0 and 1, give at once against one alone (see core_rates).
    cores+=$'\n'"every $("$bin/bench/core_rates")"$'\n'"two $(taskset -c 0,1 "$bin/bench/core_rates")"
done

mbps() { echo "$1 $2" | awk '{ printf "%.0f", $1 / 1048576 / ($2 / 1e9) }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $2 / $1 }'; }  # huffcrypt time, peer time -> speed ratio

echo
read -r busyAfter stealAfter < <(cpuTimes)
echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; best of $runs"
awk -v busy=$((busyAfter - busyBefore)) -v steal=$((stealAfter - stealBefore)) 'BEGIN {
    printf "CPU time taken by the host (steal) over the rounds: %.0f%% of the time the CPUs were busy or taken\n",
        (busy + steal > 0 ? 100 * steal / (busy + steal) : 0) }'
echo
echo "| input | tool | best time | MB/s | huffcrypt speed / tool speed | peak RSS |"
echo "|---|---|---|---|---|---|"
for input in "${inputs[@]}"; do
    bytes=$(stat -c %s "$input")
    ours=${best["$input|huffcrypt"]}
    for index in "${!tools[@]}"; do
        name="${tools[$index]%%|*}"
        t=${best["$input|$name"]}
        printf '| %s | %s | %.3f s | %s | %s | %s KiB |\n' "$input" "$name" "$(echo "$t" | awk '{print $1/1e9}')" \
            "$(mbps "$bytes" "$t")" "$(ratio "$ours" "$t")" "${rss["$input|$name"]}"
    done
done
t1g=${best["text1g|huffcrypt"]}
printf '| text1g | huffcrypt | %.3f s | %s | %s x the 100 MiB text time | %s KiB |\n' "$(echo "$t1g" | awk '{print $1/1e9}')" \
    "$(mbps $((1 << 30)) "$t1g")" "$(echo "$t1g ${best["text|huffcrypt"]}" | awk '{printf "%.2f", $1/$2}')" "${rss["text1g|huffcrypt"]}"

echo
echo "Small files ($smallFiles files of 4 KiB of the text, one run each):"
echo
echo "| tool | best time | per file | huffcrypt speed / tool speed |"
echo "|---|---|---|---|"
for row in "${small[@]}"; do
    name="${row%%|*}"
    t=${best["small|$name"]}
    printf '| %s | %.3f s | %.2f ms | %s |\n' "$name" "$(echo "$t" | awk '{print $1/1e9}')" \
        "$(echo "$t $smallFiles" | awk '{print $1 / 1e6 / $2}')" "$(ratio "${best["small|huffcrypt"]}" "$t")"
done

# One run on a 4 KiB file against cat copying it: the task clock (the CPU time of the process and
# its threads, start-up included), perf stat's mean of 200 runs, the lower of three rounds taken
# in turn. Needs perf (linux-perf) and perf events allowed (kernel.perf_event_paranoid).
taskClock() {  # output command... -> msec
    local out=$1 stats="$work/taskclock.csv"
    shift
    perf stat -x, -o "$stats" -e task-clock -r 200 -- "$@" > "$out" 2>/dev/null || return 1
    awk -F, '$3 == "task-clock" { print $1 }' "$stats"
}
startRow=""
if command -v perf > /dev/null && taskClock /dev/null true > /dev/null; then
    one="small/$(ls small | head -n 1)"
    ours="" theirs=""
    lower() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
    for round in 1 2 3; do
        ours=$(lower "$ours" "$(taskClock /dev/null "$bin/huffcrypt" "$one" "$work/start.hc")")
        theirs=$(lower "$theirs" "$(taskClock "$work/start.copy" cat "$one")")
    done
    startRow="$ours $theirs"
    echo
    echo "One run on a 4 KiB file (task clock, perf stat -r 200, best of 3 rounds): huffcrypt $ours ms, cat copying it $theirs ms"
fi

echo
echo "Many files (1000 files of 4 KiB, 100 of 1 MiB, of the text; one run over them, a run a file, zstd -r):"
echo
echo "| files | tool | best time | MB/s | huffcrypt --out-dir speed / tool speed | peak RSS |"
echo "|---|---|---|---|---|---|"
for input in many4k many1m; do
    bytes=$(find "$input" -type f -printf '%s\n' | awk '{ total += $1 } END { print total }')
    for row in "${many[@]}"; do
        name="${row%%|*}"
        t=${best["$input|$name"]}
        printf '| %s | %s | %.3f s | %s | %s | %s KiB |\n' "$input" "$name" "$(echo "$t" | awk '{print $1/1e9}')" \
            "$(mbps "$bytes" "$t")" "$(ratio "${best["$input|huffcrypt --out-dir"]}" "$t")" "${rss["$input|$name"]}"
    done
done

# The same trees spread over a local Dask cluster of worker processes, against --out-dir on the
# same cores, where the Python module is built (cmake --workflow --preset python).
python_build="$root/build/python"
if [ -d "$python_build/python/huffcrypt" ] && /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
    echo
    echo "Many files over Dask (LocalCluster, a worker process a core, loopback) against --out-dir -T N:"
    echo
    echo "| files | workers | --out-dir | huffcrypt.dask.encode_tree | dask / --out-dir | overhead per file |"
    echo "|---|---|---|---|---|---|"
    for input in many4k many1m; do
        PYTHONPATH="$python_build/python" RUNS="$runs" /usr/bin/python3 "$root/bench/dask_overhead.py" \
            "$python_build/huffcrypt" "$key" "$work/$input" "$(nproc)" 2>/dev/null | grep '^|' || true
    done
fi

echo
echo "Targets:"
check() {  # label value limit (value >= limit)
    awk -v label="$1" -v value="$2" -v limit="$3" 'BEGIN { printf "  %-48s %6.2f (>= %s) %s\n", label, value, limit, (value >= limit ? "met" : "NOT MET") }'
}
check "text: x zstd -1" "$(ratio "${best["text|huffcrypt"]}" "${best["text|zstd -1"]}")" 1.5
check "text, --counts: x zstd -1" "$(ratio "${best["text|huffcrypt --counts"]}" "${best["text|zstd -1"]}")" 1.5
check "binary: x zstd -1" "$(ratio "${best["binary|huffcrypt"]}" "${best["binary|zstd -1"]}")" 2.0
check "skewed: x zstd -1" "$(ratio "${best["skewed|huffcrypt"]}" "${best["skewed|zstd -1"]}")" 2.5
check "random: x cryptopp rabbit file program" "$(ratio "${best["random|huffcrypt"]}" "${best["random|cryptopp rabbit"]}")" 0.9
keystream=$(echo "$rates" | awk -F, '/keystream\// { if ($6 + 0 > ours) ours = $6 + 0 } /cryptopp/ { if ($6 + 0 > theirs) theirs = $6 + 0 }
               END { printf "%.2f", ours / theirs }')
check "keystream in memory: x Crypto++" "$keystream" 2.0
check "1000 x 4 KiB: --out-dir x a run a file" "$(ratio "${best["many4k|huffcrypt --out-dir"]}" "${best["many4k|huffcrypt loop"]}")" 5.0
# The files side by side (-T 0) against zstd -r, which takes one file after another; on one
# thread the row is shown, not a target: each file makes two (OUTPUT and its counts file, each
# an unnamed file linked in), where zstd makes one, and on 4 KiB files those directory changes
# are most of the time.
for input in many4k many1m; do
    check "$input: --out-dir -T 0 x zstd -1 -r" "$(ratio "${best["$input|huffcrypt --out-dir -T 0"]}" "${best["$input|zstd -1 -r"]}")" 1.0
    awk -v label="$input: --out-dir (one thread) x zstd -1 -r" -v value="$(ratio "${best["$input|huffcrypt --out-dir"]}" "${best["$input|zstd -1 -r"]}")" \
        'BEGIN { printf "  %-48s %6.2f (shown)\n", label, value }'
done
if [ -n "$startRow" ]; then
    echo "$startRow" | awk '{ ok = NF == 2 && $2 > 0; printf "  %-48s %6.2f (<= 1.5) %s\n", "4 KiB run: task clock / cat'"'"'s", ok ? $1 / $2 : 0, (ok && $1 / $2 <= 1.5 ? "met" : "NOT MET") }'
fi
awk -v rss="${rss["text1g|huffcrypt"]}" 'BEGIN { printf "  %-48s %6d KiB (<= 16384) %s\n", "1 GiB text: peak RSS", rss, (rss <= 16384 ? "met" : "NOT MET") }'
awk -v a="$t1g" -v b="${best["text|huffcrypt"]}" 'BEGIN { printf "  %-48s %6.2f (<= 12) %s\n", "1 GiB text: time / 100 MiB text time", a / b, (a / b <= 12 ? "met" : "NOT MET") }'

# The threads' limit: the keystream is applied in order on one thread, so an input goes no faster
# than the keystream kernel's rate in memory over its output-to-input ratio.
kernel=$(echo "$rates" | awk -F, '/keystream\// { if ($6 + 0 > best) best = $6 + 0 } END { printf "%.0f", best }')
echo
echo "Threads ($(nproc) cores; keystream kernel in memory: $(echo "$kernel" | awk '{ printf "%.0f", $1 / 1048576 }') MB/s):"
# The best rates of the rounds, like the times: "every 15 cores: alone A MB/s, together T MB/s each".
coreShare() { echo "$cores" | awk -v kind="$1" '$1 == kind { gsub(",", ""); if ($5 > alone) alone = $5; if ($8 > together) together = $8 }
                                               END { printf "%.2f", together / alone }'; }
echo "A core's counting loop, in its cache, while every core runs it: $(coreShare every) of its rate alone;"
echo "while cores 0 and 1 run it: $(coreShare two) (best rates of the rounds; a VM's cores may share the host's)"
echo
echo "| input | tool | best time | MB/s | limit MB/s | share of the limit | peak RSS |"
echo "|---|---|---|---|---|---|---|"
declare -A limit
for input in "${inputs[@]}" text1g binary1g; do
    bytes=$(stat -c %s "$input")
    "$bin/huffcrypt" -q -T 0 "$input" "$work/ratio.out"
    limit[$input]=$(echo "$kernel $(stat -c %s "$work/ratio.out") $bytes" | awk '{ printf "%.0f", $1 / ($2 / $3) }')
    rm -f "$work/ratio.out"
    for row in "${tools[1]}" "${tools[2]}" "${threaded[@]}" "${onTmpfs[@]}"; do
        name="${row%%|*}"
        t=${best["$input|$name"]:-}
        [ -n "$t" ] || continue
        [ "$name" = huffcrypt ] && name="huffcrypt -T 1"
        [ "$name" = "huffcrypt --counts" ] && name="huffcrypt -T 1 --counts"
        printf '| %s | %s | %.3f s | %s | %s | %s | %s KiB |\n' "$input" "$name" "$(echo "$t" | awk '{print $1/1e9}')" \
            "$(mbps "$bytes" "$t")" "$(echo "${limit[$input]}" | awk '{ printf "%.0f", $1 / 1048576 }')" \
            "$(echo "$bytes $t ${limit[$input]}" | awk '{ printf "%.2f", $1 / ($2 / 1e9) / $3 }')" "${rss["$input|${row%%|*}"]}"
    done
done
echo
echo "Targets:"
# An input's -T 0 time (or another row's) over the time of the limit: at most the target.
overLimit() { echo "$(stat -c %s "$1") ${best["$1|${2:-huffcrypt -T 0}"]:-0} ${limit[$1]}" | awk '{ printf "%.2f", ($2 / 1e9) / ($1 / $3) }'; }
checkAtMost() {  # label value limit (value <= limit)
    awk -v label="$1" -v value="$2" -v limit="$3" 'BEGIN { printf "  %-48s %6.2f (<= %s) %s\n", label, value, limit, (value <= limit && value > 0 ? "met" : "NOT MET") }'
}
for input in text1g binary1g; do
    checkAtMost "$input: -T 0, time / the limit's" "$(overLimit "$input")" 1.25
    [ ${#onTmpfs[@]} -eq 0 ] || checkAtMost "$input: -T 0 to tmpfs, time / the limit's" "$(overLimit "$input" "huffcrypt -T 0, output on tmpfs")" 1.5
done
check "1 GiB text: -T 0 x -T 1" "$(ratio "${best["text1g|huffcrypt -T 0"]}" "${best["text1g|huffcrypt"]}")" 3.0
for input in text binary random; do checkAtMost "$input: -T 0, time / the limit's" "$(overLimit "$input")" 1.6; done
checkAtMost "skewed: -T 0, time / the limit's" "$(overLimit skewed)" 2.5
# The tag is taken as OUTPUT's bytes go by: with --counts, -T 0 no more than 10% slower.
for input in text text1g; do
    check "$input: -T 0 --counts x -T 0" "$(ratio "${best["$input|huffcrypt -T 0 --counts"]}" "${best["$input|huffcrypt -T 0"]}")" 0.90
done
check "2 cores, text: -T 0 x -T 1" "$(ratio "${best["text|huffcrypt -T 0, 2 cores"]}" "${best["text|huffcrypt -T 1, 2 cores"]}")" 1.6
most=0
for keyname in "${!rss[@]}"; do
    case "$keyname" in *"|huffcrypt"*) [ "${rss[$keyname]}" -le "$most" ] || most=${rss[$keyname]} ;; esac
done
awk -v rss="$most" 'BEGIN { printf "  %-48s %6d KiB (<= 65536) %s\n", "any huffcrypt run: peak RSS", rss, (rss <= 65536 ? "met" : "NOT MET") }'

echo
echo "Decoding (the same inputs; MB/s of the original bytes):"
echo
echo "| input | tool | best time | MB/s | speed / huffcrypt's encoding speed | / encoding's with --counts |"
echo "|---|---|---|---|---|---|"
for input in "${inputs[@]}"; do
    bytes=$(stat -c %s "$input")
    for row in "${decoding[@]}"; do
        name="${row%%|*}"
        t=${best["$input|$name"]}
        printf '| %s | %s | %.3f s | %s | %s | %s |\n' "$input" "$name" "$(echo "$t" | awk '{print $1/1e9}')" "$(mbps "$bytes" "$t")" \
            "$(ratio "$t" "${best["$input|huffcrypt"]}")" "$(ratio "$t" "${best["$input|huffcrypt --counts"]}")"
    done
done
echo
echo "Targets:"
# One thread decodes as fast as one encodes (random bytes, whose codes are all 8 bits: in the table only);
# every core decodes faster than zstd -d on every input.
for input in "${inputs[@]}"; do
    [ "$input" = random ] || check "$input: huffcrypt -d x huffcrypt encoding" "$(ratio "${best["$input|huffcrypt -d"]}" "${best["$input|huffcrypt"]}")" 1.0
done
for input in "${inputs[@]}"; do
    check "$input: huffcrypt -d -T 0 x zstd -d" "$(ratio "${best["$input|huffcrypt -d -T 0"]}" "${best["$input|zstd -d"]}")" 1.0
done
