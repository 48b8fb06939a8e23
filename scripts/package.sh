#!/usr/bin/env bash
# Builds the Debian package (from a release build), the Windows zip and the Windows installer
# (from the MinGW-w64 cross build) and puts them in one directory:
#   scripts/package.sh [DIR]     DIR defaults to build/packages
# Each build has a directory of its own (build/pkg-release, build/pkg-win), configured as the
# release and windows-cross presets are, without the tests and benchmarks. The Debian binary
# gets Debian's hardening flags (dpkg-buildflags with hardening=+all) on top.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/packages}

bash scripts/install-deps.sh --only cmake ninja-build g++ libasio-dev \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis dpkg-dev file

jobs=$(nproc)
common=(--no-warn-unused-cli -G Ninja -DCMAKE_BUILD_TYPE=Release -DPF_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  -DPF_BUILD_TESTS=OFF -DPF_BUILD_BENCH=OFF)

echo "== package: Debian (build/pkg-release)"
cmake -S . -B build/pkg-release "${common[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" >/dev/null
cmake --build build/pkg-release -j "$jobs"
rm -rf build/pkg-release/packages
(cd build/pkg-release && cpack -G DEB >/dev/null)

echo "== package: Windows (build/pkg-win)"
cmake -S . -B build/pkg-win "${common[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build/pkg-win -j "$jobs"
rm -rf build/pkg-win/packages
(cd build/pkg-win && cpack -G ZIP >/dev/null && cpack -G NSIS >/dev/null)

mkdir -p "$out"
rm -f "$out"/portforward_*.deb "$out"/portForward-*-win64.zip "$out"/portForward-*-win64-setup.exe
cp build/pkg-release/packages/portforward_*.deb build/pkg-win/packages/portForward-*-win64.zip \
  build/pkg-win/packages/portForward-*-win64-setup.exe "$out"/
for f in "$out"/portforward_*.deb "$out"/portForward-*-win64.zip "$out"/portForward-*-win64-setup.exe; do
  printf '%s  %s bytes\n' "$f" "$(stat -c %s "$f")"
done
