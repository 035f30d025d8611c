#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a few seconds on its
# seed corpus (kept in the repository; new inputs go to a scratch copy).
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "== fuzz: no targets"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  name=$(basename "$target")
  name=${name#fuzz_}
  corpus=$(find . -path ./build -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)
  mkdir -p "$scratch/$name"
  [[ -n $corpus ]] && cp -r "$corpus/." "$scratch/$name/"
  echo "== fuzz $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$scratch/$name" 2>"$scratch/$name.log" ||
    { tail -n 50 "$scratch/$name.log"; exit 1; }
done
