#!/usr/bin/env bash
# Usage: tests/cross.sh [--full] [ARCH...]
# Builds the tool and its tests for each ARCH (aarch64, s390x, i686; all three when none is
# named) with Debian's cross compilers, and runs them under qemu-user, beside the x86-64 tool of
# build/test (built first when it is not there) whose output bytes they must give.
# Without --full, the set CI runs: every test but the fault tests (they trace system calls, which
# under qemu-user would be the emulator's), the large ones and those that encode a gigabyte
# several times; under qemu also without the file-layer tests no architecture changes (the
# command-line cases, file identity, the terminal's progress line, block devices); the 32-bit
# build also compares an input past 4 GiB. With --full: all but the
# fault tests, the large ones included (13 minutes for the three on the 15-core development VM).
set -euo pipefail
cd "$(dirname "$0")/.."

set_name=
if [[ ${1:-} == --full ]]; then
    set_name=-full
    shift
fi
architectures=("$@")
((${#architectures[@]} > 0)) || architectures=(aarch64 s390x i686)

if [[ ! -x build/test/huffcrypt ]]; then
    cmake --preset test
    cmake --build --preset test --target huffcrypt
fi
for architecture in "${architectures[@]}"; do
    echo "cross build for $architecture"
    cmake --preset "cross-$architecture"
    cmake --build --preset "cross-$architecture"
    ctest --preset "cross-$architecture$set_name"
done
