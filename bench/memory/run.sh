#!/usr/bin/env bash
# Builds the benchmark preset and follows the client's resident memory after
# a load ends. Arguments go to memory_bench, e.g.
# `bench/memory/run.sh --bytes 1073741824 --watch 60`.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset bench >/dev/null
cmake --build --preset bench --target memory_bench
build/bench/bin/memory_bench "$@"
