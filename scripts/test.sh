#!/usr/bin/env bash
# Installs what is needed, checks the code's form, builds the sanitizer build once, runs the whole
# suite in parallel, then builds the fuzz targets and runs each briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-form.sh

cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bash fuzz/run.sh build/fuzz/bin "${VRAX_FUZZ_RUNS:-20000}"
