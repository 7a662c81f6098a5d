#!/usr/bin/env bash
# install_check.sh <build dir> <prog.c>: installs the build into a fresh
# prefix, builds prog.c against it outside the tree with pkg-config and with
# a CMake project that finds the package, and runs both programs.
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d /tmp/zoxqm_install_XXXXXX)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libzoxqm64.so include/zoxqm/library.h include/zoxqm/msg.h \
         lib/pkgconfig/zoxqm.pc lib/cmake/zoxqm/zoxqmConfig.cmake; do
  [[ -e "$prefix/$f" ]] || { echo "not installed: $f" >&2; exit 1; }
done
# The installed tree is used where it lies after a move: nothing in it may
# name the prefix it was installed to.
mv "$prefix" "$work/moved"
prefix="$work/moved"
export LD_LIBRARY_PATH="$prefix/lib"

mkdir "$work/pc"
cp "$source" "$work/pc/prog.c"
(cd "$work/pc" &&
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc prog.c \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zoxqm) -o prog)
out="$("$work/pc/prog")"
[[ "$out" == *"hello"* ]] || { echo "pkg-config build printed: $out" >&2; exit 1; }

mkdir "$work/cm"
cp "$source" "$work/cm/prog.c"
cat >"$work/cm/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(prog C)
find_package(zoxqm REQUIRED)
add_executable(prog prog.c)
target_link_libraries(prog PRIVATE zoxqm::zoxqm64)
CMAKE
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm/build" >/dev/null
out="$("$work/cm/build/prog")"
[[ "$out" == *"hello"* ]] || { echo "CMake build printed: $out" >&2; exit 1; }
echo "installed library: both builds ran ($out)"
