#!/usr/bin/env bash
# Checks the source layout's rules from the files as they stand:
# - folders include only downwards: common/ below everything; huffman/ and cipher/ on it;
#   encoder/ on those; decoder/ and pair/ on encoder/; api/ on all of them; the public headers
#   (include/huffcrypt/) on nothing but themselves; and no folder of the library includes app/;
# - the command line (app/) includes its own headers and include/huffcrypt/ alone;
# - the include graph has no cycle, across folders or inside one;
# - no source file (of the library, the command line, the tests, fuzzers and benchmarks) is over
#   400 lines.
#
#   tests/layout.sh [ROOT]
set -euo pipefail
root=$(realpath "${1:-$(dirname "$0")/..}")
cd "$root"

status=0
complain() { echo "layout: $*" >&2; status=1; }

# The rank of a folder: a file may include files of its own rank or below.
rank() {
    case $1 in
        include) echo 0 ;;
        common) echo 1 ;;
        huffman | cipher) echo 2 ;;
        encoder) echo 3 ;;
        decoder | pair) echo 4 ;;
        api) echo 5 ;;
        *) echo 9 ;;
    esac
}

library_folders=(include common huffman cipher encoder decoder pair api)
sources=$(find "${library_folders[@]}" app -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) | sort)

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for file in $sources; do
    folder=${file%%/*}
    lines=$(wc -l <"$file")
    ((lines <= 400)) || complain "$file: $lines lines (at most 400)"
    while read -r included; do
        [ -n "$included" ] || continue
        case $included in
            *..*) complain "$file includes \"$included\": no include climbs out of its folder" ;;
        esac
        if [ "$folder" = app ]; then
            case $included in
                huffcrypt/*) target=include/$included ;;
                *)
                    # Quoted includes of app/ are its own, from app/ itself.
                    target=app/$included
                    [ -f "$target" ] || complain "$file includes \"$included\", which is not the command line's own nor a public header"
                    ;;
            esac
        else
            case $included in
                huffcrypt/*) target=include/$included ;;
                *) target=$included ;;
            esac
            included_folder=${target%%/*}
            if [ "$included_folder" = app ]; then
                complain "$file (the library) includes $included (the command line)"
            elif (($(rank "$included_folder") > $(rank "$folder"))); then
                complain "$file ($folder/) includes $included ($included_folder/), which is above it"
            fi
        fi
        echo "$file $target" >>"$edges"
    done < <(sed -n 's/^#include "\(.*\)".*/\1/p' "$file")
done

for file in $(find tests fuzz bench -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort); do
    lines=$(wc -l <"$file")
    ((lines <= 400)) || complain "$file: $lines lines (at most 400)"
done

if ! tsort "$edges" >/dev/null 2>&1; then
    complain "the include graph has a cycle:"
    tsort "$edges" 2>&1 >/dev/null | sed 's/^/    /' >&2
fi

((status == 0)) && echo "layout: $(wc -l <"$edges") includes of $(echo "$sources" | wc -l) files, all downwards, no cycle"
exit $status
