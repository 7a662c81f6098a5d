#!/usr/bin/env bash
# install_check.sh <build dir> <source dir>: the README's install steps.
# The libraries the install takes must be built by the README's own build
# step (its targets or what they depend on), so an install after those
# steps works. Then the build is installed into a prefix inside the build
# directory, moved, and programs outside the tree are built against it:
# the README's example with its pkg-config line, a program of each library
# with pkg-config, and a CMake project that finds both targets. Everything
# lies under <build dir>/install_check and is removed at the end.
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
work="$build/install_check"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The README's build step, and what it builds.
line="$(grep -m1 -E '^ +cmake --build --preset default --target ' "$source/README.md")" ||
  { echo "README.md has no build step with --target" >&2; exit 1; }
read -r -a targets <<<"${line#*--target }"
built="$(ninja -C "$build" -t inputs "${targets[@]}" 2>/dev/null; printf '%s\n' "${targets[@]}")"
for lib in libqm/libzoxqm64.so libqmsd/libzoxqmsd64.so; do
  name="$(basename "$lib" .so)"
  if ! grep -qx -e "$lib" -e "${name#lib}" <<<"$built"; then
    echo "the README's build step (${targets[*]}) does not build $lib, which the install takes" >&2
    exit 1
  fi
done

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libzoxqm64.so lib/libzoxqmsd64.so include/zoxqm/library.h include/zoxqm/msg.h \
         include/zoxqm/secure.h lib/pkgconfig/zoxqm.pc lib/pkgconfig/zoxqmsd.pc \
         lib/cmake/zoxqm/zoxqmConfig.cmake; do
  [[ -e "$prefix/$f" ]] || { echo "not installed: $f" >&2; exit 1; }
done
# The installed tree is used where it lies after a move: nothing in it may
# name the prefix it was installed to.
mv "$prefix" "$work/moved"
prefix="$work/moved"
export LD_LIBRARY_PATH="$prefix/lib"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"

# The README's example line.
cc "$source/examples/qm_example.c" $(pkg-config --cflags --libs zoxqm) -o "$work/qm_example"
"$work/qm_example" >"$work/qm_example.out" ||
  { echo "qm_example failed:" >&2; cat "$work/qm_example.out" >&2; exit 1; }

mkdir "$work/pc"
cp "$source/tests/install/prog.c" "$source/tests/install/secure_prog.c" "$work/pc/"
(cd "$work/pc" &&
  cc prog.c $(pkg-config --cflags --libs zoxqm) -o prog &&
  cc secure_prog.c $(pkg-config --cflags --libs zoxqmsd) -o secure_prog)
out="$("$work/pc/prog")"
[[ "$out" == *"hello"* ]] || { echo "pkg-config build printed: $out" >&2; exit 1; }
out="$("$work/pc/secure_prog")"
[[ "$out" == "hello secure" ]] || { echo "pkg-config secure build printed: $out" >&2; exit 1; }

mkdir "$work/cm"
cp "$source/tests/install/prog.c" "$source/tests/install/secure_prog.c" "$work/cm/"
cat >"$work/cm/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(prog C)
find_package(zoxqm REQUIRED)
add_executable(prog prog.c)
target_link_libraries(prog PRIVATE zoxqm::zoxqm64)
add_executable(secure_prog secure_prog.c)
target_link_libraries(secure_prog PRIVATE zoxqm::zoxqmsd64)
CMAKE
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm/build" >/dev/null
out="$("$work/cm/build/prog")"
[[ "$out" == *"hello"* ]] || { echo "CMake build printed: $out" >&2; exit 1; }
out="$("$work/cm/build/secure_prog")"
[[ "$out" == "hello secure" ]] || { echo "CMake secure build printed: $out" >&2; exit 1; }
echo "installed libraries: the README's example and both builds ran ($out)"
