#!/usr/bin/env bash
# Runs clang-tidy (naming conventions and bug-finding checks of .clang-tidy)
# over every tracked source file, using the default build's compile database.
#   scripts/tidy.sh [files...]
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build/default/compile_commands.json ]] || { cmake --preset default >/dev/null; }
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' | grep -v '/fuzz/')
fi
((${#files[@]})) || exit 0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p build/default --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
echo "== clang-tidy clean"
