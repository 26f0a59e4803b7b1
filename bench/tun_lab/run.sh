#!/usr/bin/env bash
# Builds the benchmark preset and runs TUN mode in a namespace lab beside the
# proxy port and kernel TCP (needs root, `ip netns` and /dev/net/tun; ethtool
# switches the veths' offloads off). Arguments go to tun_lab_bench, e.g.
# `bench/tun_lab/run.sh bulk direct --bytes 268435456`.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target tun_lab_bench
build/bench/bin/tun_lab_bench "$@"
