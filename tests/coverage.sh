#!/usr/bin/env bash
# Line coverage of the tool's sources by the test suite, from the gcov counts that the coverage
# build leaves after a test run:
#   cmake --preset coverage && cmake --build --preset coverage && ctest --preset coverage && tests/coverage.sh
# Prints each source file's share of lines run, then the paths that in the tool's own use only
# long inputs reach (buffer and partial-count flushes, the group controller, the spill file), each
# with its share of lines run; one that no test runs fails the script. Counts add up over test
# runs: delete build/coverage/**/*.gcda for a fresh figure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/coverage"
[ -d "$build" ] || { echo "coverage.sh: no $build (run the coverage preset first)" >&2; exit 1; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# The library's objects and the command line's.
find "$build" -name '*.gcda' \( -path '*/CMakeFiles/huffcrypt_objects.dir/*' -o -path '*/CMakeFiles/app.dir/*' \) |
    while read -r counts; do
        (cd /tmp && gcov -f -n -m "$counts" 2>/dev/null) >>"$report"
    done

# Each .cpp file's own figure (headers are counted in every file that includes them).
awk -v root="$root/" '
    /^File / { file = substr($2, 2, length($2) - 2); sub(root, "", file); take = file ~ /\.cpp$/ && !(file in seen) }
    take && /^Lines executed/ { seen[file] = 1; sub("Lines executed:", ""); printf "%-32s %s\n", file, $0; take = 0 }
' "$report" | sort

status=0
echo
for function in "huffcrypt::StreamEncoder::flush()" "huffcrypt::ByteHistogram::flushPartial()" \
    "huffcrypt::GroupController::next(" "huffcrypt::InputFile::openSpill()"; do
    figure=$(awk -v f="$function" '/^Function / { found = index($0, f) > 0; next } found && /^Lines executed/ { sub("Lines executed:", ""); print; exit }' "$report")
    if [ -z "$figure" ] || [[ "$figure" == 0.00%* ]]; then
        echo "not run: $function" >&2
        status=1
    else
        echo "run: $function, lines $figure"
    fi
done
exit $status
