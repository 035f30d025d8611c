#!/usr/bin/env bash
# The main job. Builds the runtime tree if needed and shows what it holds.
# (It grows into running the host inside the sandbox runtime.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default >/dev/null
runtime=build/default/runtime
echo "runtime tree: $runtime"
echo "runtime version: $(cat "$runtime/bin/version.txt")"
