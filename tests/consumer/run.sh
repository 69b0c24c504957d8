#!/usr/bin/env bash
# Usage: tests/consumer/run.sh [PRESET]
# Builds the tree with a configure and build preset (default release; CI passes deb, which it has
# built already), installs it into a temporary prefix, and builds tests/consumer against that
# prefix alone: through the CMake package (CMAKE_PREFIX_PATH), with the shared and the static
# library, and through pkg-config (PKG_CONFIG_PATH). Runs the three programs, each of which
# prints OK; removes the prefix and the consumer's build whatever happens.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
preset="${1:-release}"

cmake -S "$root" --preset "$preset" >/dev/null
cmake --build --preset "$preset"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$root/build/$preset" --prefix "$prefix" >/dev/null

# The library directory is lib or lib/ARCH, whichever the build's GNUInstallDirs chose.
pc_file=$(find "$prefix" -name huffcrypt.pc)
[[ -n $pc_file ]] || { echo "consumer: no huffcrypt.pc under the prefix" >&2; exit 1; }
pc_dir=$(dirname "$pc_file")
libdir=$(dirname "$pc_dir")

export PKG_CONFIG_PATH="$pc_dir"
echo "pkg-config huffcrypt: $(pkg-config --modversion huffcrypt): $(pkg-config --cflags --libs huffcrypt)"
cmake -S "$root/tests/consumer" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
# Found in the prefix, not on the machine.
package_dir=$(sed -n 's/^huffcrypt_DIR:PATH=//p' "$work/build/CMakeCache.txt")
[[ $package_dir == "$prefix"/* ]] || { echo "consumer: the CMake package came from $package_dir" >&2; exit 1; }
cmake --build "$work/build"

for program in consumer_shared consumer_pkgconfig; do
    if ! LD_LIBRARY_PATH="$libdir" ldd "$work/build/$program" | grep -q "$libdir/libhuffcrypt\.so\.1 "; then
        echo "consumer: $program does not load the prefix's libhuffcrypt.so.1" >&2
        exit 1
    fi
    output=$(LD_LIBRARY_PATH="$libdir" "$work/build/$program")
    echo "$program: $output"
done
if ldd "$work/build/consumer_static" | grep -q libhuffcrypt; then
    echo "consumer: consumer_static loads a shared libhuffcrypt" >&2
    exit 1
fi
output=$("$work/build/consumer_static")
echo "consumer_static: $output"
