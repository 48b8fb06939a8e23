#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, if any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3
  libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data clang clang-format clang-tidy libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix
  curl
)
if [[ "${1:-}" == "--bench" ]]; then
  shift
  packages+=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
