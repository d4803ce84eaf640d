#!/usr/bin/env bash
# Builds Quenvar (Release) and starts it; arguments are passed through, e.g. --no-ui.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENVAR_TESTS=OFF >/dev/null
ninja -C build-release quenvar
exec build-release/quenvar "$@"
