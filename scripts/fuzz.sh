#!/usr/bin/env bash
# Builds the libFuzzer targets of the fuzz preset (clang) and runs each one for
# a few seconds on a scratch copy of its seed corpus (the corpus in the
# repository is never changed). A failing target prints the end of its log;
# the input that broke it is kept under build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds-per-target] [name...]
#   e.g. scripts/fuzz.sh 60 urldecode     one target for a minute
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "${FUZZ_BUILD_JOBS:-2}"

shopt -s nullglob
targets=()
if (($#)); then
  for name in "$@"; do targets+=("build/fuzz/fuzz/fuzz_$name"); done
else
  targets=(build/fuzz/fuzz/fuzz_*)
fi
if ((${#targets[@]} == 0)); then
  echo "== fuzz: no targets"
  exit 0
fi

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  name=$(basename "$target")
  name=${name#fuzz_}
  [[ -x $target ]] || { echo "== fuzz $name: no such target"; exit 1; }
  corpus=$(find . -path ./build -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)
  mkdir -p "$scratch/$name"
  [[ -n $corpus ]] && cp -r "$corpus/." "$scratch/$name/"
  log="$scratch/$name.log"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$scratch/$name" 2>"$log"; then
    tail -n 50 "$log"
    echo "== fuzz $name FAILED (inputs kept in $artifacts/)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "== fuzz $name: ${runs:-?} runs in ${seconds}s"
done
