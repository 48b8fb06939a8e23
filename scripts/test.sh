#!/usr/bin/env bash
# Installs what is missing, checks formatting, cross-compiles the Windows build, fuzzes the
# parsers for a minute each, then builds and runs the whole test suite on the sanitizer builds
# and on the release build. CTest's summary of the release run comes last.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find app forward log tests bench -name '*.cpp' -o -name '*.h')
clang-format --dry-run -Werror "${sources[@]}"

echo "== windows cross build"
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j "$jobs"

echo "== fuzzing (a minute per target)"
status=0
bash scripts/fuzz.sh 60 || status=1

for preset in asan tsan release; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$(( jobs < 4 ? 2 : jobs / 2 ))" --timeout 900 || status=1
done
exit $status
