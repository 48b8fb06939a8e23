#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, if any is missing.
#   scripts/install-deps.sh               the build and test set
#   scripts/install-deps.sh --only P...   exactly the packages named
set -euo pipefail

packages=(
  cmake ninja-build g++ python3
  libasio-dev libgtest-dev libgmock-dev libbenchmark-dev googletest
  unicode-data clang clang-format clang-tidy libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 nsis
  curl
  zlib1g-dev libz-mingw-w64-dev prometheus chromium
)
if [[ "${1:-}" == "--only" ]]; then
  shift
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  # through env: sudo does not pass the caller's environment on
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
