#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a program from outside the project
# against it both ways other projects do, through the CMake package and through pkg-config,
# and runs each. The package takes requests within its major version up to its own.
# Arguments: cmake, build folder, consumer sources, library folder under the prefix, C
# compiler, project version, sanitizers the build uses (may be empty).
set -euo pipefail
cmake=$1 build=$2 src=$3 libdir=$4 cc=$5 version=$6 sanitize=${7:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
# A sanitized library needs its runtime in the program too.
cflags=""
[ -z "$sanitize" ] || cflags="-fsanitize=$sanitize"
IFS=. read -r major minor _ <<<"$version"
fail() { echo "$*"; exit 1; }

configure() {
  "$cmake" -S "$src" -B "$work/$1" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_PREFIX_PATH="$prefix" -DSORVANE_WANTED="$2" >"$work/$1.log" 2>&1
}

for refused in "$((major + 1))" "$major.$((minor + 1))"; do
  if configure "refused-$refused" "$refused"; then fail "find_package accepted $refused"; fi
done
for accepted in "" "$major" "$major.0" "$version"; do
  configure "cmake-$accepted" "$accepted" || { cat "$work/cmake-$accepted.log"; fail "find_package $accepted failed"; }
done
grep -qx "sorvane_DIR:PATH=$prefix/$libdir/cmake/sorvane" "$work/cmake-$version/CMakeCache.txt" ||
  fail "the package was not found in the install prefix"
"$cmake" --build "$work/cmake-$version" >/dev/null
out=$("$work/cmake-$version/consumer") || fail "CMake-built consumer failed: $out"
echo "find_package: $out"

export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion sorvane-0)" = "$version" ] || fail "pkg-config version differs"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 $cflags -o "$work/pc-consumer" "$src/main.c" $(pkg-config --cflags --libs sorvane-0)
out=$(LD_LIBRARY_PATH=$prefix/$libdir "$work/pc-consumer") || fail "pkg-config consumer failed: $out"
echo "pkg-config: $out"
