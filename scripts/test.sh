#!/usr/bin/env bash
# The whole test suite: set-up, formatting check, the default build's tests,
# the AddressSanitizer/UndefinedBehaviorSanitizer build's tests, and a short
# run of every fuzz target on its seed corpus.
#
#   scripts/test.sh              everything
#   SKIP_ASAN=1 SKIP_FUZZ=1 ...  leave parts out while iterating
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --deps-only

echo "== formatting"
mapfile -t sources < <(git ls-files '*.h' '*.cpp' '*.c')
if ((${#sources[@]})); then
  clang-format --dry-run -Werror "${sources[@]}"
fi

run_preset() {
  local preset=$1
  echo "== build ($preset)"
  cmake --preset "$preset" -DDIVIDIV_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  echo "== tests ($preset)"
  ctest --preset "$preset" -j "$(nproc)" --timeout 300
}

run_preset default
[[ -n ${SKIP_ASAN:-} ]] || ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_preset asan

if [[ -z ${SKIP_FUZZ:-} ]]; then
  scripts/fuzz.sh "${FUZZ_SECONDS_EACH:-5}"
fi
echo "== all tests passed"
