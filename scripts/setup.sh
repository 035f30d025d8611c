#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the fuzzers need
# (Debian packages only), then configures and builds the given presets.
#
#   scripts/setup.sh                 install, configure and build "default"
#   scripts/setup.sh default asan    several presets
#   scripts/setup.sh --deps-only     install only
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev
  pkg-config libjsoncpp-dev libstb-dev libglm-dev libsdl2-2.0-0
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  util-linux procps psmisc file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[[ ${1:-} == --deps-only ]] && exit 0

presets=("$@")
((${#presets[@]})) || presets=(default)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
