#!/usr/bin/env bash
# Installs what is missing, checks formatting, cross-compiles the Windows build and runs its unit
# tests under Wine, fuzzes the parsers for a minute each, builds and checks the packages, then
# links the link-time-optimised build (one definition per name), runs the unit and end-to-end
# tests on the debug build, and builds and runs the whole test suite on the sanitizer builds and
# on the release build (which also drives the Windows program under Wine). CTest's summary of
# the release run comes last.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find app forward log tests bench -name '*.cpp' -o -name '*.h')
clang-format --dry-run -Werror "${sources[@]}"

echo "== layers (app -> forward -> log, no include runs back up)"
bash scripts/check-layers.sh

status=0
# scripts/run.sh runs the program in examples/, where it writes its log.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1 && ! git check-ignore -q examples/portForward.log; then
  echo "FAIL: git does not ignore examples/portForward.log, the log of scripts/run.sh"
  status=1
fi
echo "== windows cross build, unit tests under Wine"
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j "$jobs"
# The Wine server of the build tree's prefix is kept running between tests; end it at exit.
trap 'WINEPREFIX="$PWD/build/windows-cross/wineprefix" wineserver -k 2>/dev/null || true' EXIT
ctest --preset windows-cross -j "$(( jobs < 4 ? 2 : jobs / 2 ))" --timeout 300 || status=1

echo "== fuzzing (a minute per target)"
bash scripts/fuzz.sh 60 || status=1

echo "== packages"
bash scripts/check-package.sh || status=1

# Link-time optimisation sees the whole program: a name defined twice differently fails the link.
echo "== lto (one definition per name)"
cmake --preset lto >/dev/null
cmake --build --preset lto -j "$jobs" || status=1

# The debug build keeps what optimisation hides; the load suite stays on the optimised builds.
echo "== debug"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -LE reliability -j "$(( jobs < 4 ? 2 : jobs / 2 ))" --timeout 900 || status=1

for preset in asan tsan release; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$(( jobs < 4 ? 2 : jobs / 2 ))" --timeout 900 || status=1
done
exit $status
