#!/usr/bin/env bash
# Builds the benchmark preset and runs the TUN packet and TCP endpoint
# benchmarks, then the whole packet path's.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_tun bench_tun_path
build/bench/bin/bench_tun "$@"
build/bench/bin/bench_tun_path "$@"
