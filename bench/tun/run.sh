#!/usr/bin/env bash
# Builds the benchmark preset and runs the TUN packet and TCP endpoint benchmarks.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_tun
build/bench/bin/bench_tun "$@"
