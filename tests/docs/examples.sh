#!/usr/bin/env bash
# Runs every example of the README, the manual page and --help that calls huffcrypt, each in a
# directory of its own, and checks that every encoding an example makes keeps what decoding
# needs: it has a counts file, and the example itself decodes it back to the bytes it encoded.
# Every check of a pair (-t) and listing (-l) an example runs must succeed, and each of the three
# documents must show both at work on a pair of its own examples.
#
#   tests/docs/examples.sh TOOL README.md huffcrypt.1
#
# The examples are taken from the files as they stand, so they cannot drift from what the tool
# does: README code blocks (lines indented by four spaces after a blank line; "$ " marks a
# command among lines of its output), the manual's .nf/.fi blocks, and the lines under
# "Examples:" in --help. Blocks that show the forms of a call (INPUT, OUTPUT, FILE, [OPTIONS])
# are not examples. An example may use the files in, report.pdf, data.bin, notes.txt and the
# directory docs; a key file is made for it where it names one (HUFFCRYPT_KEY_FILE=...), and at
# the default path unless it makes one itself; `ssh HOST CMD` runs CMD in a directory of its own.
set -euo pipefail

tool=$(realpath "$1")
readme=$2
manual=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file per example, named after where it was found.
examples="$work/examples"
mkdir -p "$examples"
is_command='(^|[|;&(]|\$\(|&&|^[A-Za-z_]+=[^ ]* )[[:space:]]*huffcrypt( |$)'
placeholder='\[OPTIONS\]|INPUT|OUTPUT|\bFILE\b|\bPATH\b'
keep_block() {  # FILE: keeps it if it is an example
    if grep -Eq "$is_command" "$1" && ! grep -Eq "$placeholder" "$1"; then return 0; fi
    rm -f "$1"
}

awk -v dir="$examples" '
    function close_block() { if (file != "") { close(file); file = "" } }
    /^    / && (previous == "" || file != "") {
        if (file == "") file = sprintf("%s/README.md:%d", dir, NR)
        line = substr($0, 5)
        if (line ~ /^\$ /) { prompted[file] = 1; print substr(line, 3) > file }
        else if (!prompted[file]) print line > file
        previous = $0
        next
    }
    { close_block(); previous = $0 }
' "$readme"

awk -v dir="$examples" '
    /^\.nf/ { file = sprintf("%s/huffcrypt.1:%d", dir, NR); next }
    /^\.fi/ { if (file != "") close(file); file = ""; next }
    file != "" && !/^\.(RS|RE)/ { gsub(/\\-/, "-"); gsub(/\\[%&]/, ""); print > file }
' "$manual"

# --help: the lines under "Examples:" are one example; any other line that calls the tool is one
# of its own.
"$tool" --help | awk -v dir="$examples" -v command="$is_command" '
    /^Examples/ { taking = 1; next }
    taking && /^$/ { taking = 0 }
    { sub(/^ +/, "") }
    taking { print > (dir "/--help") ; next }
    $0 ~ command { file = sprintf("%s/--help:%d", dir, NR); print > file; close(file) }
'

for file in "$examples"/*; do keep_block "$file"; done

# The recorder that stands in for huffcrypt: it notes each encoding and decoding (its counts file,
# and copies of what went in and came out), each check (-t) and listing (-l) with its status, and
# runs the tool.
cat > "$work/recorder" <<'RECORDER'
#!/usr/bin/env bash
set -uo pipefail
mode=encode counts="" out_dir="" operands=() ended=0 skip=0
for argument in "$@"; do
    if ((skip)); then
        skip=0
        [[ $skip_what == counts ]] && counts=$argument
        [[ $skip_what == out_dir ]] && out_dir=$argument
        continue
    fi
    if ((ended)) || [[ $argument == - || $argument != -* ]]; then operands+=("$argument"); continue; fi
    case $argument in
        --) ended=1 ;;
        --counts) skip=1 skip_what=counts ;;
        --counts=*) counts=${argument#--counts=} ;;
        --out-dir) skip=1 skip_what=out_dir ;;
        --out-dir=*) out_dir=${argument#--out-dir=} ;;
        --threads) skip=1 skip_what=threads ;;
        --decode) mode=decode ;;
        --test) mode=test ;;
        --list) mode=list ;;
        --new-key|--new-iv|--help|--version) mode=other ;;
        --*) ;;
        -*) [[ $argument == *d* ]] && mode=decode
            [[ $argument == *t* ]] && mode=test
            [[ $argument == *l* ]] && mode=list
            [[ $argument == *[hV]* ]] && mode=other
            [[ $argument == *T ]] && skip=1 skip_what=threads ;;
    esac
done
where=""
[[ -n $counts && $counts != - ]] && where=$(realpath -m -- "$counts")
if [[ $mode == test || $mode == list ]]; then
    "$HUFFCRYPT_REAL" "$@"; status=$?
    printf '%s|%s|-|%s\n' "$mode" "${where:-$counts}" "$status" >> "$HUFFCRYPT_RECORDS/log"
    exit "$status"
fi
# A run over many files (--out-dir): each file it took is recorded as the two-operand run that
# makes the same files would be, from what is under the directory once it ended.
record_taken() {  # FILE NAME: FILE, taken under NAME
    local file=$1 name=$2 made where record
    if [[ $mode == decode ]]; then
        [[ $name == *.hc ]] || return 0
        made="$out_dir/${name%.hc}" where=$(realpath -m -- "$file.counts")
    else
        made="$out_dir/$name.hc" where=$(realpath -m -- "$out_dir/$name.hc.counts")
    fi
    [[ -f $made ]] || return 0
    record=$(mktemp -d "$HUFFCRYPT_RECORDS/run.XXXXXX")
    cp -- "$file" "$record/in"
    cp -- "$made" "$record/out"
    printf '%s|%s|%s|%s\n' "$mode" "$where" "$record" "$status" >> "$HUFFCRYPT_RECORDS/log"
}
if [[ -n $out_dir && ($mode == encode || $mode == decode) ]]; then
    "$HUFFCRYPT_REAL" "$@"; status=$?
    for operand in "${operands[@]}"; do
        while [[ $operand == */ && $operand != / ]]; do operand=${operand%/}; done
        if [[ -d $operand && ! -L $operand ]]; then
            base=$(basename -- "$operand")
            [[ $base == . || $base == .. || $base == / ]] && base=""
            while IFS= read -r -d '' file; do
                record_taken "$file" "${base:+$base/}${file#"$operand"/}"
            done < <(find "$operand" -type f -print0)
        elif [[ -f $operand ]]; then
            record_taken "$operand" "$(basename -- "$operand")"
        fi
    done
    exit "$status"
fi
if [[ $mode == other || ${#operands[@]} -ne 2 ]]; then exec "$HUFFCRYPT_REAL" "$@"; fi
record=$(mktemp -d "$HUFFCRYPT_RECORDS/run.XXXXXX")
input=${operands[0]} output=${operands[1]}
[[ $input != - ]] && cp -- "$input" "$record/in"
if [[ $input == - && $output == - ]]; then
    tee "$record/in" | "$HUFFCRYPT_REAL" "$@" | tee "$record/out"; status=${PIPESTATUS[1]}
elif [[ $input == - ]]; then
    tee "$record/in" | "$HUFFCRYPT_REAL" "$@"; status=${PIPESTATUS[1]}
elif [[ $output == - ]]; then
    "$HUFFCRYPT_REAL" "$@" | tee "$record/out"; status=${PIPESTATUS[0]}
else
    "$HUFFCRYPT_REAL" "$@"; status=$?
fi
[[ $output != - && -f $output ]] && cp -- "$output" "$record/out"
printf '%s|%s|%s|%s\n' "$mode" "${where:-$counts}" "$record" "$status" >> "$HUFFCRYPT_RECORDS/log"
exit "$status"
RECORDER
cat > "$work/ssh" <<'SSH'
#!/usr/bin/env bash
# ssh HOST CMD: CMD in the "remote" directory.
shift
cd "$HUFFCRYPT_REMOTE" && exec bash -c "$*"
SSH
chmod 755 "$work/recorder" "$work/ssh"

failed=0 ran=0
declare -A shown  # "DOCUMENT mode": a -t or -l that succeeded in one of that document's examples
for example in "$examples"/*; do
    name=$(basename "$example")
    run="$work/run"
    rm -rf "$run"
    mkdir -p "$run/bin" "$run/home" "$run/remote" "$run/records" "$run/here/docs"
    cp "$work/recorder" "$run/bin/huffcrypt"
    cp "$work/ssh" "$run/bin/ssh"
    (
        cd "$run/here"
        head -c 20000 /dev/urandom > report.pdf
        printf 'data %s\n' {1..3000} > data.bin
        printf 'notes on line %s\n' {1..500} > notes.txt
        printf 'abracadabra\n' > in
        printf 'one\n' > docs/a; printf 'two two\n' > docs/b
    )
    export HOME="$run/home" HUFFCRYPT_REAL="$tool" HUFFCRYPT_RECORDS="$run/records" HUFFCRYPT_REMOTE="$run/remote"
    unset HUFFCRYPT_KEY_FILE HUFFCRYPT_IV XDG_CONFIG_HOME
    grep -Eq -- '--new-key( |$)' "$example" || "$tool" --new-key > /dev/null
    for key in $(grep -Eo 'HUFFCRYPT_KEY_FILE=[^ ]+' "$example" | sed 's/^HUFFCRYPT_KEY_FILE=//' | sort -u); do
        key=${key/#\~/$HOME}
        [[ -e $key ]] || "$tool" --new-key "$key" > /dev/null
    done
    ran=$((ran + 1))
    problem=""
    if ! (cd "$run/here" && PATH="$run/bin:/usr/bin:/bin" bash -e -o pipefail "$example") > "$run/output" 2>&1; then
        problem="it failed: $(tail -n 3 "$run/output" | tr '\n' ' ')"
    fi
    touch "$run/records/log"
    while IFS='|' read -r mode counts record status; do
        [[ -n $problem ]] && continue
        if [[ $mode == test || $mode == list ]]; then
            if [[ $status != 0 ]]; then
                problem="huffcrypt -${mode:0:1} --counts $counts failed (status $status)"
            fi
            continue
        fi
        [[ $mode != encode ]] && continue
        if [[ -z $counts || $counts == - ]]; then
            problem="an encoding keeps no counts file"
            continue
        fi
        back=""
        while IFS='|' read -r other_mode other_counts other_record other_status; do
            [[ $other_mode == decode && $other_counts == "$counts" ]] || continue
            cmp -s "$record/out" "$other_record/in" && cmp -s "$record/in" "$other_record/out" && back=yes
        done < "$run/records/log"
        [[ -n $back ]] || problem="an encoding with counts file $counts is never decoded back to its bytes"
    done < "$run/records/log"
    if [[ -n $problem ]]; then
        failed=$((failed + 1))
        echo "FAIL $name: $problem"
        sed 's/^/    /' "$example"
    else
        echo "ok   $name ($(grep -c . "$run/records/log") runs recorded)"
        document=${name%%:*}
        for mode in test list; do
            grep -q "^$mode|" "$run/records/log" && shown["$document $mode"]=1
        done
    fi
done
# Each document shows a pair checked and listed, not only made and decoded.
for document in README.md huffcrypt.1 --help; do
    for mode in test list; do
        if [[ -z ${shown["$document $mode"]:-} ]]; then
            failed=$((failed + 1))
            echo "FAIL $document: no example runs huffcrypt -${mode:0:1} on a pair of its own"
        fi
    done
done
echo "examples: $ran run, $failed failing"
((ran > 0 && failed == 0))
