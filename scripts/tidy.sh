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
# clang does not know some gcc-only flags of the build; give it a copy of the
# compile database without them.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
sed -e 's/ -fno-gnu-unique//g' build/default/compile_commands.json >"$db/compile_commands.json"
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
echo "== clang-tidy clean"
